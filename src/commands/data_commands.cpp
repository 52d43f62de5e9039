#include "commands/data_commands.h"

#include <cstdint>
#include <cstring>

#include "terminal/barcode_settings.h"
#include "commands/text_length.h"
#include "protocol/frames.h"
#include "protocol/queries.h"

namespace vek {
namespace {

// "C", the write letter, up to 13 characters and the terminator.
constexpr std::size_t kPutTextMax = 13;
constexpr std::size_t kBuildArea = 2 + kPutTextMax + 1;

}  // namespace

int Get_Data(const char* code, char* out) {
    if (code[0] != 'R') return 0;
    // The library's own literals: whatever follows the two letters of the
    // caller's code never reaches the terminal.
    switch (code[1]) {
        case 'C':
            return Read_Barcode_Settings(reinterpret_cast<std::uint8_t*>(out));
        case 'D':
            return Query_Text("RD", out);
        case 'T':
            return Query_Text("RT", out);
        case 'X':
            return Query_Text("RX", out);
        default:
            return 0;
    }
}

int Put_Data(const char* code, const char* data) {
    if (code[0] != 'T') return 0;
    char letter = 0;
    switch (code[1]) {
        case 'C':
            return Write_Barcode_Settings(reinterpret_cast<const std::uint8_t*>(data));
        case 'D':
        case 'I':
        case 'T':
            letter = code[1];
            break;
        default:
            return 0;
    }
    // A cut text would set a different value than the caller asked for.
    const std::size_t n = Bounded_Length(data, kPutTextMax);
    if (n > kPutTextMax) return 0;
    char command[kBuildArea] = {'C', letter};
    std::memcpy(command + 2, data, n);
    return Send_Command(command);
}

int Set_Flag(const char* command) {
    if (command[0] != 'C') return 0;
    switch (command[1]) {
        case 'A':
        case 'B':
        case 'C':
        case 'O':
        case 'P':
        case 'R':
        case 'S':
        case 'V':
            return Send_Command(command);
        default:
            return 0;
    }
}

int Ram_Test() { return Send_Command("CM"); }

int Scan_Data(char* out) { return Query_Text("RS", out); }

}  // namespace vek
