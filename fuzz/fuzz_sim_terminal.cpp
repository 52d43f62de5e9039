// Whatever a host sends, the simulated terminal must answer without reading
// or writing out of bounds or crashing; its rule and field parsers likewise.
#include <cstdint>
#include <string>
#include <vector>

#include "fault.h"
#include "state_folder.h"
#include "task_text.h"
#include "terminal.h"
#include "terminal_line.h"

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
    (void)Task_File_Text(terminal.State());
    (void)Free_Task_Text(terminal.State().task);

    // The same bytes on a multi-drop line, read as (parity, byte) pairs; a
    // parity code of 7 stands for a quiet line instead.
    std::vector<Terminal> drops;
    for (const char* id : {"A1", "B7"}) {
        TerminalState s = state;
        s.identifier = id;
        drops.emplace_back(s, format, faults);
    }
    TerminalLine line = TerminalLine::Multi_Drop(std::move(drops));
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        out.clear();
        if ((data[i] & 7) == 7) {
            if (line.Wants_Gap()) line.Line_Gap(out);
            continue;
        }
        line.Feed(data[i + 1], Parity_From_Code(data[i] & 7), out);
    }
    return 0;
}
