// What the tool does differently per platform: posix/ and win32/ (the
// output file and signals of output_file.h and signals.h are there too).
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

namespace vek::cli {

// Run first in main: a standard descriptor (0, 1, 2) the tool was started
// without (cron, a supervisor: `>&-`) is opened onto the null device, so
// that no file or port opened later takes its number and receives what is
// printed. Ends the process when even that cannot be done.
void Guard_Standard_Streams();
// Whether standard output was missing at the start: output to "-" then
// goes nowhere and is refused.
bool Standard_Output_Was_Closed();

enum class NewFile { Made, Exists, Failed };
// Makes path as a new empty file: never an existing file, nor through a
// link; *why receives the system's reason when it is not Made.
NewFile Create_New_File(const std::string& path, std::string* why);

// The regular file at path opened for reading bytes, or nullptr with the
// reason in *why ("No such file or directory", "not a regular file: a
// FIFO"). Opening a FIFO, a device or a folder never waits on it.
std::FILE* Open_Regular_File(const std::string& path, std::string* why);

// What the tool adds to the system's reason why a port did not open:
// " (is your user in the dialout group?)", " (held by another program)",
// or nothing.
std::string Port_Open_Hint(const std::string& system_text);

// Whether the system's reason for a failed read or write says that the
// device went away (a hang-up, an adapter pulled out).
bool Says_Device_Gone(const std::string& system_text);

// Whether the system keeps name (a file name without its extension) for a
// device, whatever the folder: Windows' CON, PRN, AUX, NUL, COM1 to COM9
// and LPT1 to LPT9, in any case. Never on POSIX.
bool Is_Reserved_Device_Name(const std::string& name);

// This machine's name and this process's id ("host:1234"): how a
// collector names itself to the others sharing a database.
std::string Host_And_Process();

// How many files (ports, sockets, output files) this process may hold open
// at once, asked to hold `need`: the soft limit on open files is raised
// towards the hard one when it is below need (never lowered). The number
// then in force, at most need; need itself where the system sets no such
// limit per process (Windows).
long Allow_Open_Files(long need);

// Threads started from now on get stacks of `bytes` where the system lets a
// program choose their default (glibc); a no-op elsewhere.
void Set_Thread_Stack_Size(std::size_t bytes);

}  // namespace vek::cli
