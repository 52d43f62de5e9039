// The task file and how it is read: one line at a time under a read limit,
// section markers recognised exactly, blanks trimmed at the ends of fixed
// columns. The reader itself (TaskReader and the functions on it) uses only
// standard C I/O and the decimal codec, so the checker and the CLI can walk a
// file with exactly the rules the download uses, without a terminal.
//
// Line ends: files are read as bytes on every platform. A CR directly before
// an LF is dropped before the line is measured against its limit, so CR LF
// and LF files read the same; any other CR is data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "terminal/decimal.h"

namespace vek {

// Line buffers: every read limit is below this, so no read fills one.
inline constexpr std::size_t kTaskLineArea = 82;
// The task name: at most 12 characters and a zero byte.
inline constexpr std::size_t kTaskNameField = 13;
inline constexpr std::size_t kTaskNameMax = kTaskNameField - 1;
inline constexpr std::size_t kBarcodeBlockArea = 33;

// Read limits, characters per read with the LF included.
inline constexpr std::size_t kFirstLineLimit = 64;
inline constexpr std::size_t kMarkerLimit = 79;
inline constexpr std::size_t kBarcodeLineLimit = 39;
inline constexpr std::size_t kAmbleLineLimit = 29;
inline constexpr std::size_t kShortHeaderLimit = 29;  // form, variable, constant headers
inline constexpr std::size_t kFormLineLimit = 79;     // also the free task lines
inline constexpr std::size_t kVariableLineLimit = 64;
inline constexpr std::size_t kConstantLineLimit = 21;
inline constexpr std::size_t kProcedureHeaderLimit = 79;
inline constexpr std::size_t kProcedureLineLimit = 31;
inline constexpr std::size_t kTableHeaderLimit = 79;  // name line and header
inline constexpr std::size_t kCellLineLimit = 33;

// Blocks the terminal receives.
inline constexpr std::size_t kAnnouncementBlock = 10;
inline constexpr std::size_t kAmbleBlock = 23;
inline constexpr std::size_t kAmbleTextMax = 10;
inline constexpr std::size_t kAmbleTextAt = 11;  // in an amble line
inline constexpr std::size_t kFormHeaderBlock = 19;
inline constexpr std::size_t kFormLineBlock = 68;
inline constexpr std::size_t kVariableHeaderBlock = 13;
inline constexpr std::size_t kVariableLineBlock = 42;
inline constexpr std::size_t kConstantHeaderBlock = 13;
inline constexpr std::size_t kConstantLineBlock = 20;
inline constexpr std::size_t kProcedureHeaderBlock = 37;
inline constexpr std::size_t kProcedureLineBlock = 30;
inline constexpr std::size_t kTableHeaderBlock = 10;
inline constexpr std::size_t kFreeTaskHeaderBlock = 13;

// Where the counts stand.
inline constexpr std::uint8_t kFormCountAt = 9;
inline constexpr std::size_t kProcedureCountChars = 5;
inline constexpr std::size_t kTableCountChars = 8;
inline constexpr std::uint8_t kTableColumnsAt = 6;

// Forms, procedures and tables: at most this many of each.
inline constexpr int kMaxSections = 8;
// Free task: at most this many form field lines.
inline constexpr int kMaxFreeTaskLines = 16;

inline constexpr const char* kTaskMarker = "###TASKFILE";
inline constexpr const char* kFormMarker = "###FORMFILE";
inline constexpr const char* kVariableMarker = "###VARIABLE";
inline constexpr const char* kConstantMarker = "###CONSTANT";
inline constexpr const char* kProcedureMarker = "###PCDFILE";
inline constexpr const char* kTableMarker = "###TBLFILE";

// A place in a task file: the piece of the file that was in the buffer
// (where it starts, as the stream gives positions) and the offset in it.
struct TaskPosition {
    std::fpos_t piece{};
    std::uint64_t piece_number = 0;
    std::size_t offset = 0;
    long line = 1;
};

// An open task file and where the reading stands. The file is read through
// one buffer of its own, a piece at a time: a character costs no call, and
// going back to a place in the piece still held costs no system call (the
// marker test and the look-ahead of a section go back after every read).
struct TaskReader {
    std::FILE* stream = nullptr;
    std::vector<std::uint8_t> buffer;  // the piece held: len bytes, pos the next
    std::size_t pos = 0;
    std::size_t len = 0;
    std::fpos_t piece{};             // where the piece held starts
    std::uint64_t piece_number = 0;  // 1 for the first piece read; 0 none yet
    bool at_end = false;             // the last read found the end of the file
    TaskPosition saved;              // where the last marker test began
    // Physical line (1-based) at which the next read starts; for messages.
    long line = 1;
};

// What one read did.
struct LineRead {
    std::size_t length = 0;  // characters taken, LF included
    bool ended = false;      // the read took its LF
    bool cut = false;        // the limit was reached with more of the line left
    explicit operator bool() const { return length > 0; }
};

// Opens path for reading; false when it cannot be opened.
bool Open_Task_Stream(TaskReader& reader, const char* path);
void Close_Task_Stream(TaskReader& reader);
inline bool Task_Stream_Open(const TaskReader& reader) { return reader.stream != nullptr; }

// Clears area (area_size bytes, more than limit) and reads one line of at
// most limit characters, LF included; a longer line is cut and its rest is
// read as the next line. Nothing is removed. At the end of the file nothing
// is read and the area stays all zero.
LineRead Read_Plain_Line(TaskReader& reader, std::uint8_t* area, std::size_t area_size, std::size_t limit);

// Read_Plain_Line, then the last character taken is replaced by a zero byte:
// the LF of a complete line, the last character of a cut line or of a final
// line without LF.
LineRead Read_Task_Line(TaskReader& reader, std::uint8_t* area, std::size_t area_size, std::size_t limit);

// Saves the position, reads one line (limit 79) into line_area (82 bytes)
// and compares it with marker followed by LF. True: the marker line is
// consumed. False: the stream is back where it was (also at the end of the
// file).
bool Match_Section_Marker(TaskReader& reader, std::uint8_t* line_area, const char* marker);

// True when count further reads under limit would each find a line; the
// stream stays where it is. A count beyond what the file holds is therefore
// found before anything of its section is sent.
bool Lines_Ahead(TaskReader& reader, std::uint64_t count, std::size_t limit);

// Remembers the current position as the saved position, and goes back to
// it (the free task reads its file twice).
bool Save_Position(TaskReader& reader);
void Back_To_Saved(TaskReader& reader);

// Any byte outside 0x21..0x7E: space, control characters, DEL, 0x80 and up.
inline bool Is_Blank(std::uint8_t b) { return b < 0x21 || b > 0x7E; }

enum class Columns {
    FormField,  // 0-8, 9-11, 12-14, 15-31, 32-64; the line has at least 68 bytes
    Variable,   // 0-1, 2-4, 5-7, 8-40; the line has at least 42 bytes
};

// Replaces the trailing blanks of each column by zero bytes. Position 0 is
// never examined or changed; positions in no column are left as they are.
void Trim_Columns(std::uint8_t* line, Columns columns);

// The task name of a path: its last component (after the last '/' or '\\').
const char* Task_Name_Of(const char* path);
// The task name fits the 13-byte name field.
bool Task_Name_Fits(const char* path);

// Settings byte i (0-16) of a barcode settings line: the low four bits of
// positions 1 + 2i and 2 + 2i.
void Settings_From_Line(const std::uint8_t* line, std::uint8_t* block17);

// Number of characters of the amble text an amble line (already read by
// Read_Task_Line) gives, at most 10; the text starts at kAmbleTextAt.
std::size_t Amble_Text_Length(const std::uint8_t* line);

// The first 8 characters are "TIMESHOT" (1) or "TIMELONG" (2), any case; 0
// otherwise.
int Time_Line_Kind(const std::uint8_t* line);

// ---- The download's task file state (one per library) ----

struct TaskFileState {
    TaskReader reader;
    char name[kTaskNameField] = {};
    std::uint8_t header[kTaskLineArea] = {};  // settings, amble, procedure and table header lines
    std::uint8_t line[kTaskLineArea] = {};    // first line, markers, body lines, command texts
    std::uint8_t barcode[kBarcodeBlockArea] = {};
    ScratchArea scratch = {};  // counts of the section headers, the free task header
    // Progress of a one-call transfer; total 0 while none runs.
    long blocks_done = 0;
    long blocks_total = 0;
    // A one-call transfer runs: only it takes a stop request.
    bool one_call = false;

    TaskFileState() = default;
    TaskFileState(const TaskFileState&) = delete;
    TaskFileState& operator=(const TaskFileState&) = delete;
    ~TaskFileState() { Close_Task_Stream(reader); }
};

// The library's task file state (defined apart from the reader, which stays
// free of the library context).
TaskFileState& Task_File();

}  // namespace vek
