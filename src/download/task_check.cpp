/*
 * Reads a task file or a free task file as the download would, without sending anything, and
 * yields a list of problems or the number of blocks the transfer would send. Both entry points run
 * the same Walker; only the problem list makes the difference, and it is null for a count. The
 * walk takes the leading lines, then the sections in the order of the transfers, and ends at the
 * first line no section reader takes or where the file runs out. It uses the limits and count
 * positions of the transfers, so a change there has to be made here as well.
 */
#include "download/task_check.h"

#include <cstdio>
#include <cstring>

#include "download/task_file.h"
#include "terminal/decimal.h"

namespace vek {
namespace {

// The entry's place matters too: Stop_Line picks its section counter by index, 0 for form, 3 for
// procedure and 4 for table.
struct MarkerName {
    const char* marker;
    const char* kind;
};

// In file order; the index tells which come later.
constexpr MarkerName kSectionMarkers[] = {
    {kFormMarker, "form"},           {kVariableMarker, "variable"}, {kConstantMarker, "constant"},
    {kProcedureMarker, "procedure"}, {kTableMarker, "table"},
};

// Not std::to_string: its inline helpers would show up among the shared
// library's exported symbols.
template <class T>
std::string Num(T v) {
    // The largest 64-bit value has 20 digits, so with the zero byte 21 of the 24 bytes are used.
    char text[24];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(v));
    return text;
}

std::string Numbered(const char* kind, int n) { return std::string(kind) + " " + Num(n); }

bool Is_Digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// One object serves one walk: blocks_ is never reset. The section methods return false only when
// the file ends too early, which ends the walk; a line that is too long is reported and the walk
// goes on, because the transfer goes on as well.
class Walker {
public:
    explicit Walker(std::vector<TaskProblem>* problems) : problems_(problems) {}
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;
    // The walks return from many places; closing here covers them all, also after a failed open.
    ~Walker() { Close_Task_Stream(reader_); }

    std::int64_t Walk_Task_File(const char* path);
    std::int64_t Walk_Free_Task(const char* path);

private:
    void Problem(long line, const std::string& section, const std::string& what) {
        if (problems_ != nullptr) problems_->push_back(TaskProblem{line, section, what});
    }
    bool Open(const char* path);
    bool Leading_Lines();
    // Header read with Read_Task_Line; false (and a problem) when missing.
    bool Header(const std::string& section, std::uint8_t* area, std::size_t area_size, std::size_t limit);
    // count body lines under limit; false when the file ends first.
    bool Body(const std::string& section, std::uint64_t count, std::size_t limit);
    bool Form(int n);
    bool Short_Section(const char* kind, std::size_t line_limit);
    bool Procedure(int n);
    bool Table(int n);
    void Stop_Line(int forms, int procedures, int tables);
    // Lines from the current position to the end of the file; inside_line:
    // the last read was cut, so the first line end found is still its own.
    long Count_Rest(bool inside_line);

    std::vector<TaskProblem>* problems_;
    // Apart from the shared task stream, so a walk may run while a download has that one open. Its
    // line member is the number of the line to be read next.
    TaskReader reader_;
    std::uint8_t line_[kTaskLineArea] = {};
    ScratchArea scratch_ = {};
    std::int64_t blocks_ = 0;
};

// A name that is too long is reported but does not end the walk, so the problems inside the file
// are still found. Only a file that cannot be opened gives false.
bool Walker::Open(const char* path) {
    if (!Task_Name_Fits(path)) {
        Problem(0, "file",
                "the file name \"" + std::string(Task_Name_Of(path)) +
                    "\" is longer than 12 characters: the download refuses it");
    }
    if (!Open_Task_Stream(reader_, path)) {
        Problem(0, "file", "cannot be opened");
        return false;
    }
    return true;
}

// A line longer than the limit comes in several pieces, all but the last marked cut. Only the last
// piece is counted, so a line read in three pieces adds 1.
long Walker::Count_Rest(bool inside_line) {
    long n = 0;
    std::uint8_t area[kTaskLineArea];
    for (LineRead r; (r = Read_Plain_Line(reader_, area, sizeof area, kMarkerLimit));) {
        if (r.cut) continue;  // the same line goes on
        if (inside_line) {
            inside_line = false;
        } else {
            ++n;
        }
    }
    return n;
}

// False where the download could not go on: a wrong first line, or a missing settings or amble
// line. Wrong lengths and characters are only reported.
bool Walker::Leading_Lines() {
    const LineRead first = Read_Plain_Line(reader_, line_, sizeof line_, kFirstLineLimit);
    if (!first) {
        Problem(1, "first line", "the file is empty");
        return false;
    }
    const std::size_t n = std::strlen(kTaskMarker);
    // The length includes the line end: the marker's 11 characters and the '\n' make 12. Blanks or
    // text behind the marker fail the test.
    if (!(first.length == n + 1 && std::memcmp(line_, kTaskMarker, n) == 0 && line_[n] == '\n')) {
        const bool no_end = first.length == n && std::memcmp(line_, kTaskMarker, n) == 0;
        Problem(1, "first line",
                no_end ? "\"###TASKFILE\" without a line end is not recognised: the download refuses the file"
                       : "is not exactly \"###TASKFILE\": the download refuses the file");
        return false;
    }

    // Taken before the read, since afterwards the number belongs to the following line.
    long at = reader_.line;
    const LineRead settings = Read_Plain_Line(reader_, line_, sizeof line_, kBarcodeLineLimit);
    if (!settings) {
        Problem(at, "barcode settings", "missing: the file ends after its first line");
        return false;
    }
    // The length test below counts the line end too: 36 characters and '\n' make 37. The 36th
    // character is position 35, which Download_Barcode puts into the announcement.
    if (settings.cut) {
        Problem(at, "barcode settings",
                "longer than 38 characters: cut after 39, the rest is read as the first amble line");
    } else if (settings.length < 37) {
        Problem(at, "barcode settings",
                "shorter than 36 characters: the missing positions are sent as zero bytes");
    }
    // Positions 0 and 35 are left out because the announcement carries them unchanged. The
    // accepted range is the 16 codes whose low four bits run from 0 to 15; an 'A' (0x41) would be
    // taken for a '1' (0x31). The first bad position ends the loop, so a line gets one such
    // report.
    for (std::size_t p = 1; p <= 34 && p < settings.length; ++p) {
        const std::uint8_t c = line_[p];
        if (c == '\n') break;
        if (c < 0x30 || c > 0x3F) {
            Problem(at, "barcode settings",
                    "position " + Num(p) +
                        " is not one of 0-9 : ; < = > ?: only its low four bits are sent");
            break;
        }
    }
    // Must agree with the blocks Download_Barcode counts. Both ambles share one block, so a file
    // without sections comes to 3.
    blocks_ += 2;  // task announcement, settings block

    for (int i = 0; i < 2; ++i) {
        at = reader_.line;
        const LineRead amble = Read_Task_Line(reader_, line_, sizeof line_, kAmbleLineLimit);
        if (!amble) {
            Problem(at, "amble", i == 0 ? "the first amble line is missing" : "the second amble line is missing");
            return false;
        }
        if (amble.cut) {
            Problem(at, "amble", "longer than 28 characters: cut after 29, the rest is read as the next line");
        }
        if (std::strlen(reinterpret_cast<const char*>(line_)) > kAmbleTextAt + kAmbleTextMax) {
            Problem(at, "amble", "the amble text is longer than 10 characters: only the first 10 are sent");
        }
    }
    blocks_ += 1;  // amble block
    return true;
}

bool Walker::Header(const std::string& section, std::uint8_t* area, std::size_t area_size, std::size_t limit) {
    const long at = reader_.line;
    const LineRead r = Read_Task_Line(reader_, area, area_size, limit);
    if (!r) {
        Problem(at, section, "the file ends after the marker: the header line is missing");
        return false;
    }
    // The limit has room for the line end: limit - 1 characters and the end just fit.
    if (r.cut) {
        Problem(at, section,
                "header longer than " + Num(limit - 1) + " characters: cut after " +
                    Num(limit) + ", the rest is read as the next line");
    }
    ++blocks_;
    return true;
}

// With a count of 5 and 3 lines left, the report says 5 and 3, and those 3 stay in blocks_.
// One_Section finds the same shortage with Lines_Ahead before it announces the section.
bool Walker::Body(const std::string& section, std::uint64_t count, std::size_t limit) {
    for (std::uint64_t i = 0; i < count; ++i) {
        const long at = reader_.line;
        const LineRead r = Read_Task_Line(reader_, line_, sizeof line_, limit);
        if (!r) {
            Problem(at, section,
                    "the header counts " + Num(count) + " lines but the file ends after " +
                        Num(i) + ": the download fails here");
            return false;
        }
        if (r.cut) {
            Problem(at, section,
                    "line longer than " + Num(limit - 1) + " characters: cut after " +
                        Num(limit) + ", the rest is read as the next line");
        }
        ++blocks_;
    }
    return true;
}

// The header goes straight into the scratch area because Get_Decimal takes the count from there.
bool Walker::Form(int n) {
    const std::string section = Numbered("form", n);
    Clear_Scratch(scratch_);
    if (!Header(section, scratch_, sizeof scratch_, kShortHeaderLimit)) return false;
    return Body(section, static_cast<std::uint64_t>(Get_Decimal(scratch_, kFormCountAt)), kFormLineLimit);
}

// For the variable and the constant section, which carry no number and have their count at
// position 0.
bool Walker::Short_Section(const char* kind, std::size_t line_limit) {
    Clear_Scratch(scratch_);
    if (!Header(kind, scratch_, sizeof scratch_, kShortHeaderLimit)) return false;
    return Body(kind, static_cast<std::uint64_t>(Get_Decimal(scratch_, 0)), line_limit);
}

bool Walker::Procedure(int n) {
    const std::string section = Numbered("procedure", n);
    const long at = reader_.line;
    std::uint8_t header[kTaskLineArea];
    if (!Header(section, header, sizeof header, kProcedureHeaderLimit)) return false;
    const int count = Parse_Decimal(scratch_, header, kProcedureCountChars);
    // Both positions must be digits for the number to run on: "123456" is reported, while in "12
    // 7" the blank at position 4 separates the 7 from the count.
    if (Is_Digit(header[kProcedureCountChars - 1]) && Is_Digit(header[kProcedureCountChars])) {
        Problem(at, section,
                "the count runs on past position 4: only positions 0-4 are read (" + Num(count) +
                    ")");
    }
    return Body(section, static_cast<std::uint64_t>(count), kProcedureLineLimit);
}

// Two lines precede the cells, but only the second is a block. The first byte of the name line
// travels as the last character of the "CGT" command, so that line is not counted.
bool Walker::Table(int n) {
    const std::string section = Numbered("table", n);
    long at = reader_.line;
    std::uint8_t header[kTaskLineArea];
    const LineRead name = Read_Task_Line(reader_, header, sizeof header, kTableHeaderLimit);
    if (!name) {
        Problem(at, section, "the file ends after the marker: the table name line is missing");
        return false;
    }
    if (name.cut) {
        Problem(at, section,
                "name line longer than " + Num(kTableHeaderLimit - 1) + " characters: cut after " +
                    Num(kTableHeaderLimit) + ", the rest is read as the table header");
    }
    // A zero byte as suffix ends the command text, which leaves a bare "CGT".
    if (header[0] == 0) Problem(at, section, "the table name line is empty: the table is announced without a name");
    at = reader_.line;
    Clear_Scratch(scratch_);
    if (!Header(section, header, sizeof header, kTableHeaderLimit)) return false;
    std::memcpy(scratch_, header, kTableCountChars);
    const int rows = Get_Decimal(scratch_, 0);
    const int columns = Get_Decimal(scratch_, kTableColumnsAt);
    std::size_t p = 0;
    while (p < kTableCountChars && scratch_[p] == ' ') ++p;
    // Looks for a rows number that starts before the columns position and passes it. "  12345" has
    // digits at positions 2 to 6, so p ends at 7 and is reported; "123456" ends at exactly 6 and
    // is not.
    if (p < kTableColumnsAt && Is_Digit(scratch_[p])) {
        while (p < kTableCountChars && Is_Digit(scratch_[p])) ++p;
        if (p > kTableColumnsAt) {
            Problem(at, section,
                    "the rows number runs on into position 6: read as " + Num(rows) + " rows and " +
                        Num(columns) + " columns");
        }
    }
    // Widened before multiplying: 50000 rows of 50000 columns make 2500000000 cells, too many for
    // a 32-bit int. Zero rows or columns leave a table with a header block and no cells.
    const std::uint64_t cells =
        rows > 0 && columns > 0 ? static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns) : 0;
    return Body(section, cells, kCellLineLimit);
}

// What the line where every reader stopped is, and what is lost from there.
void Walker::Stop_Line(int forms, int procedures, int tables) {
    const long at = reader_.line;
    const LineRead r = Read_Plain_Line(reader_, line_, sizeof line_, kMarkerLimit);
    // The file ended right behind its last section, so nothing is lost.
    if (!r) return;
    std::string what;
    for (int k = 0; k < 5 && what.empty(); ++k) {
        const char* m = kSectionMarkers[k].marker;
        const std::size_t n = std::strlen(m);
        if (std::memcmp(line_, m, n) != 0) continue;
        const std::string kind = kSectionMarkers[k].kind;
        if (r.length == n + 1 && line_[n] == '\n') {
            // Below the maximum, a form, procedure or table marker can stop the walk only when a
            // later kind of section was already read, since the loop for its own kind would have
            // taken it.
            const int had = k == 0 ? forms : k == 3 ? procedures : k == 4 ? tables : 1;
            if (had == kMaxSections) {
                what = "a ninth " + kind + " section is never sent";
            } else if (k == 1 || k == 2) {
                what = "a second " + kind + " section, or one after a later kind of section, is never sent";
            } else {
                what = "a " + kind + " section after a later kind of section is never sent";
            }
        } else if (r.length == n && !r.ended) {
            what = "a marker without a line end at the end of the file is not recognised";
        }
    }
    // Also reached by a line that begins with a marker but has more text behind it, which passes
    // neither length test above.
    if (what.empty()) {
        // A marker with other case or blanks around it.
        std::string norm;
        for (std::size_t i = 0; i < r.length; ++i) {
            std::uint8_t c = line_[i];
            if (Is_Blank(c)) continue;
            if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
            norm.push_back(static_cast<char>(c));
        }
        for (const MarkerName& m : kSectionMarkers) {
            if (norm == m.marker) what = std::string("looks like \"") + m.marker + "\" but is not exactly it and a line end";
        }
        if (what.empty()) what = r.length == 1 && line_[0] == '\n' ? "an empty line" : "not a section marker";
    }
    // The remainder of a cut stopping line still belongs to that line and must not count among
    // those after it.
    const long rest = Count_Rest(r.cut);
    Problem(at, "end",
            what + ": reading stops here, so this line" +
                (rest > 0 ? " and the " + Num(rest) + " after it are" : " is") + " never read");
}

// A marker test that fails has to leave its line unread, because the test for the next kind, and
// at last Stop_Line, look at the same line. When a section ends the walk early, the blocks counted
// so far are returned.
std::int64_t Walker::Walk_Task_File(const char* path) {
    if (!Open(path)) return 0;
    const char* name = Task_Name_Of(path);
    const std::size_t len = std::strlen(name);
    // The announcement drops the last four characters whatever they are: "TASK.TXT" gives "TASK",
    // but "ORDERS.A" gives "ORDE". Longer names were already reported by Open.
    if (len <= kTaskNameMax && (len < 4 || name[len - 4] != '.')) {
        const std::string shown = len > 4 ? std::string(name, len - 4) : std::string();
        Problem(0, "file",
                "the terminal receives the task name \"" + shown +
                    "\" (the file name without its last four characters): name it NAME.EXT");
    }
    if (!Leading_Lines()) return blocks_;
    int forms = 0;
    int procedures = 0;
    int tables = 0;
    // The limit is tested before the marker, so the marker of a section too many stays unread for
    // Stop_Line to report.
    for (; forms < kMaxSections && Match_Section_Marker(reader_, line_, kFormMarker);) {
        if (!Form(++forms)) return blocks_;
    }
    // A missing marker is no failure, as the section may be absent; only a section that breaks off
    // ends the walk.
    if (Match_Section_Marker(reader_, line_, kVariableMarker) && !Short_Section("variable", kVariableLineLimit)) {
        return blocks_;
    }
    if (Match_Section_Marker(reader_, line_, kConstantMarker) && !Short_Section("constant", kConstantLineLimit)) {
        return blocks_;
    }
    for (; procedures < kMaxSections && Match_Section_Marker(reader_, line_, kProcedureMarker);) {
        if (!Procedure(++procedures)) return blocks_;
    }
    for (; tables < kMaxSections && Match_Section_Marker(reader_, line_, kTableMarker);) {
        if (!Table(++tables)) return blocks_;
    }
    Stop_Line(forms, procedures, tables);
    return blocks_;
}

// Has to stop where Count_Lines stops: at a leading blank, after a time line or at the maximum
// number of lines. The 1 in the result is the header block.
std::int64_t Walker::Walk_Free_Task(const char* path) {
    if (!Open(path)) return 0;
    const char* name = Task_Name_Of(path);
    const char* dot = std::strchr(name, '.');
    const std::size_t part = dot != nullptr ? static_cast<std::size_t>(dot - name) : std::strlen(name);
    // Download_Freetask writes the count from position 9 on, the 10th character, so in
    // "ABCDEFGHIJ.T" the 'J' is lost.
    if (part > 9 && part <= kTaskNameMax) {
        Problem(0, "file", "the name before its '.' is longer than 9 characters: the line count replaces its 10th and 11th");
    }
    int count = 0;
    // Stays null when the file itself ends the list; then no line is left over to report.
    const char* ended_by = nullptr;
    long at = reader_.line;
    LineRead r;
    while ((r = Read_Plain_Line(reader_, line_, sizeof line_, kFormLineLimit))) {
        // Tested before the line is counted, because a blank line is not sent. The time line below
        // is sent, so it is counted first and ends the list afterwards.
        if (Is_Blank(line_[0])) {
            ended_by = "the list ends at a line that begins with a blank";
            break;
        }
        if (r.cut) {
            Problem(at, "free task", "line longer than 78 characters: cut after 79, the rest is read as the next line");
        }
        ++count;
        // Keeps at on the first line that is not sent: the blank line when one ends the list,
        // otherwise the line after the last one counted.
        at = reader_.line;
        if (Time_Line_Kind(line_) != 0) {
            ended_by = "the list ends with its time line";
            break;
        }
        if (count == kMaxFreeTaskLines) {
            ended_by = "the list ends after 16 lines";
            break;
        }
    }
    if (ended_by != nullptr) {
        // The blank line itself is the first unread one; otherwise the next.
        const bool blank_line = r && Is_Blank(line_[0]);
        // The blank line was read already but is unsent, so it is added: with 2 lines behind it 3
        // are reported, while behind a time line the same 2 give 2.
        const long rest = (blank_line ? 1 : 0) + Count_Rest(blank_line && r.cut);
        if (rest > 0) {
            Problem(at, "free task",
                    std::string(ended_by) + ": " + Num(rest) + " line" + (rest == 1 ? " is" : "s are") +
                        " never sent");
        }
    }
    return 1 + count;
}

}  // namespace

// A null path gives an empty list, the same answer as a file without problems.
std::vector<TaskProblem> Check_Task_File(const char* path, bool free_task) {
    std::vector<TaskProblem> problems;
    if (path == nullptr) return problems;
    Walker walker(&problems);
    if (free_task) {
        walker.Walk_Free_Task(path);
    } else {
        walker.Walk_Task_File(path);
    }
    return problems;
}

// 0 for a null path or a file that cannot be opened; ProgressScope raises that to 1. A file that
// breaks off gives the blocks up to that point.
std::int64_t Count_Task_Blocks(const char* path, bool free_task) {
    if (path == nullptr) return 0;
    Walker walker(nullptr);
    return free_task ? walker.Walk_Free_Task(path) : walker.Walk_Task_File(path);
}

}  // namespace vek
