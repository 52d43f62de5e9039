// Whatever a host sends, the simulated terminal must answer without reading
// or writing out of bounds or crashing; its rule and field parsers likewise.
#include <cstdint>
#include <string>

#include "fault.h"
#include "state_folder.h"
#include "terminal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vek::sim;
    const std::string text(reinterpret_cast<const char*>(data), size);
    FaultPlan plan;
    std::string error;
    Parse_Fault(text, plan, &error);
    Bytes unescaped;
    Unescape_Field(text, &unescaped);

    LineFormat format;
    format.data_bits = size > 0 && (data[0] & 1) ? 7 : 8;
    TerminalState state = Sample_State(3, 2);
    if (size > 1 && (data[1] & 1)) state.settings_form = SettingsForm::Nibble;
    FaultPlan faults;
    Parse_Fault("badsum@field:2", faults, &error);
    Terminal terminal(state, format, faults);
    Actions out;
    for (std::size_t i = 0; i < size; ++i) {
        out.clear();
        terminal.Feed(data[i], out);
    }
    return 0;
}
