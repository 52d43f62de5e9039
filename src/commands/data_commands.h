// Reading and setting terminal values by request code, control commands,
// the memory test and scan data.
#pragma once
#include <cstdint>

namespace vek {

// Codes are tested on their first two characters, exactly (upper case);
// an unknown code is refused with nothing sent. The command that goes out
// is always the library's own, never the caller's code.
//
// "RD", "RT", "RX": text reply into out (256 bytes). "RC": exactly 17
// settings bytes into out, no terminator.
int Get_Data(const char* code, char* out);
// "TD", "TI", "TT": "CD", "CI", "CT" followed by data, a text of at most 13
// characters (a longer one is refused, nothing sent). "TC": data is the
// 17-byte settings block.
int Put_Data(const char* code, const char* data);
// "CA", "CB", "CC", "CO", "CP", "CR", "CS", "CV", with anything behind them:
// the whole text is the command.
int Set_Flag(const char* command);
int Ram_Test();
// Query_Text with "RS"; out: 256 bytes.
int Scan_Data(char* out);

}  // namespace vek
