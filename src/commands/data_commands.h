// Reading and setting terminal values by request code, control commands,
// the memory test and scan data.
#pragma once

namespace vek {

// Command frame, then (only if acknowledged) a text reply into out (256 bytes).
int Query_Text(const char* command, char* out);

int Get_Data(const char* code, char* out);
int Put_Data(const char* code, const char* data);
int Set_Flag(const char* command);
int Ram_Test();
int Scan_Data(char* out);

}  // namespace vek
