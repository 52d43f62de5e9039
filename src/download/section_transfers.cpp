// The six section transfers: each reads its part of the open task file and
// sends it as a command frame, a header block and one block per line, then
// takes the terminal's closing byte.
#include <cstring>
#include <initializer_list>

#include "download/download.h"
#include "download/task_file.h"
#include "link/errors.h"
#include "link/link.h"
#include "link/port.h"
#include "protocol/frames.h"
#include "terminal/barcode_settings.h"
#include "terminal/decimal.h"

namespace vek {
namespace {

constexpr std::size_t kSecondAmbleAt = 1 + kAmbleTextMax;

// How one kind of section is read and sent.
struct SectionKind {
    const char* marker;
    const char* command;     // the digit of the section follows when numbered
    bool numbered;
    bool header_in_scratch;  // else in the task header buffer
    std::size_t header_limit;
    std::size_t header_block;
    std::uint8_t count_at;      // in the scratch buffer
    std::size_t count_chars;    // header characters copied for the count; 0: the header is there already
    std::size_t line_limit;
    std::size_t line_block;
    const Columns* trim;        // nullptr: lines go as read
    bool closing_after_failed_line;
};

constexpr Columns kFormFields = Columns::FormField;
constexpr Columns kVariables = Columns::Variable;

constexpr SectionKind kForm = {
    .marker = kFormMarker,
    .command = "CF",
    .numbered = true,
    .header_in_scratch = true,
    .header_limit = kShortHeaderLimit,
    .header_block = kFormHeaderBlock,
    .count_at = kFormCountAt,
    .count_chars = 0,
    .line_limit = kFormLineLimit,
    .line_block = kFormLineBlock,
    .trim = &kFormFields,
    .closing_after_failed_line = false,
};
constexpr SectionKind kVariable = {
    .marker = kVariableMarker,
    .command = "CGV",
    .numbered = false,
    .header_in_scratch = true,
    .header_limit = kShortHeaderLimit,
    .header_block = kVariableHeaderBlock,
    .count_at = 0,
    .count_chars = 0,
    .line_limit = kVariableLineLimit,
    .line_block = kVariableLineBlock,
    .trim = &kVariables,
    .closing_after_failed_line = true,
};
constexpr SectionKind kConstant = {
    .marker = kConstantMarker,
    .command = "CGC",
    .numbered = false,
    .header_in_scratch = true,
    .header_limit = kShortHeaderLimit,
    .header_block = kConstantHeaderBlock,
    .count_at = 0,
    .count_chars = 0,
    .line_limit = kConstantLineLimit,
    .line_block = kConstantLineBlock,
    .trim = nullptr,
    .closing_after_failed_line = true,
};
constexpr SectionKind kProcedure = {
    .marker = kProcedureMarker,
    .command = "CGP",
    .numbered = true,
    .header_in_scratch = false,
    .header_limit = kProcedureHeaderLimit,
    .header_block = kProcedureHeaderBlock,
    .count_at = 0,
    .count_chars = kProcedureCountChars,
    .line_limit = kProcedureLineLimit,
    .line_block = kProcedureLineBlock,
    .trim = nullptr,
    .closing_after_failed_line = false,
};

enum class Outcome { Absent, Sent, Failed };

// The command text, built in the task line buffer.
const char* Command(TaskFileState& t, const char* base, std::uint8_t suffix) {
    std::memset(t.line, 0, sizeof t.line);
    const std::size_t n = std::strlen(base);
    std::memcpy(t.line, base, n);
    t.line[n] = suffix;  // a zero suffix ends the text
    return reinterpret_cast<const char*>(t.line);
}

// The closing byte: its value and a time-out change nothing (the time-out
// is recorded by the read).
void Closing_Byte() { Read_Byte(); }

Outcome One_Section(TaskFileState& t, const SectionKind& kind, int n) {
    if (!Match_Section_Marker(t.reader, t.line, kind.marker)) return Outcome::Absent;
    std::uint8_t* header = kind.header_in_scratch ? t.scratch : t.header;
    const std::size_t header_size = kind.header_in_scratch ? sizeof t.scratch : sizeof t.header;
    if (!Read_Task_Line(t.reader, header, header_size, kind.header_limit)) return Outcome::Failed;
    if (kind.count_chars > 0) {
        Clear_Scratch(t.scratch);
        std::memcpy(t.scratch, t.header, kind.count_chars);
    }
    const int count = Get_Decimal(t.scratch, kind.count_at);
    // A count beyond the lines left fails here, before the section is
    // announced; a damaged count never drives the transfer.
    if (!Lines_Ahead(t.reader, static_cast<std::uint64_t>(count), kind.line_limit)) return Outcome::Failed;
    // A stop asked for leaves the next part unannounced.
    if (Stop_Requested()) return Outcome::Failed;

    Send_Command(Command(t, kind.command, kind.numbered ? static_cast<std::uint8_t>('0' + n) : 0));
    if (!Send_Task_Block(header, kind.header_block)) return Outcome::Failed;
    for (int i = 0; i < count; ++i) {
        const bool sent = Read_Task_Line(t.reader, t.line, sizeof t.line, kind.line_limit) &&
                          (kind.trim == nullptr || (Trim_Columns(t.line, *kind.trim), true)) &&
                          Send_Task_Block(t.line, kind.line_block);
        if (!sent) {
            // A stopped host sent no line: the terminal still waits for it
            // and sends no closing byte.
            if (kind.closing_after_failed_line && !Stop_Requested()) Closing_Byte();
            return Outcome::Failed;
        }
    }
    Closing_Byte();
    return Outcome::Sent;
}

int Repeated_Sections(const SectionKind& kind) {
    TaskFileState& t = Task_File();
    if (!Task_Stream_Open(t.reader)) return 0;
    for (int n = 1; n <= kMaxSections; ++n) {
        const Outcome o = One_Section(t, kind, n);
        if (o == Outcome::Absent) break;
        if (o == Outcome::Failed) return 0;
    }
    return 1;
}

int Single_Section(const SectionKind& kind) {
    TaskFileState& t = Task_File();
    if (!Task_Stream_Open(t.reader)) return 0;
    return One_Section(t, kind, 0) == Outcome::Failed ? 0 : 1;
}

Outcome One_Table(TaskFileState& t) {
    if (!Match_Section_Marker(t.reader, t.line, kTableMarker)) return Outcome::Absent;
    if (!Read_Task_Line(t.reader, t.header, sizeof t.header, kTableHeaderLimit)) return Outcome::Failed;
    const std::uint8_t name = t.header[0];
    Clear_Scratch(t.scratch);
    if (!Read_Task_Line(t.reader, t.header, sizeof t.header, kTableHeaderLimit)) return Outcome::Failed;
    std::memcpy(t.scratch, t.header, kTableCountChars);
    const int rows = Get_Decimal(t.scratch, 0);
    const int columns = Get_Decimal(t.scratch, kTableColumnsAt);
    const std::uint64_t cells =
        rows > 0 && columns > 0 ? static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns) : 0;
    if (!Lines_Ahead(t.reader, cells, kCellLineLimit)) return Outcome::Failed;
    if (Stop_Requested()) return Outcome::Failed;

    Send_Command(Command(t, "CGT", name));
    if (!Send_Task_Block(t.header, kTableHeaderBlock)) return Outcome::Failed;
    for (std::uint64_t i = 0; i < cells; ++i) {
        if (!Read_Task_Line(t.reader, t.line, sizeof t.line, kCellLineLimit)) return Outcome::Failed;
        // The cell text and its zero byte.
        const std::size_t n = std::strlen(reinterpret_cast<const char*>(t.line)) + 1;
        if (!Send_Task_Block(t.line, n)) return Outcome::Failed;
    }
    Closing_Byte();
    return Outcome::Sent;
}

}  // namespace

int Download_Barcode() {
    TaskFileState& t = Task_File();
    if (!Task_Stream_Open(t.reader)) return 0;

    // All three leading lines first: a file cut short sends nothing at all.
    if (!Read_Plain_Line(t.reader, t.header, sizeof t.header, kBarcodeLineLimit)) return 0;
    std::uint8_t settings_line[kTaskLineArea];
    std::memcpy(settings_line, t.header, sizeof settings_line);
    std::uint8_t amble[kAmbleBlock] = {};
    for (const std::size_t at : {std::size_t{0}, kSecondAmbleAt}) {
        if (!Read_Task_Line(t.reader, t.header, sizeof t.header, kAmbleLineLimit)) return 0;
        const std::size_t n = Amble_Text_Length(t.header);
        amble[at] = static_cast<std::uint8_t>(n);
        std::memcpy(amble + at + 1, t.header + kAmbleTextAt, n);
    }

    // Task announcement: the name without its last four characters (the
    // base of an 8.3 name), then positions 0 and 35 of the settings line.
    std::memset(t.barcode, 0, sizeof t.barcode);
    const std::size_t name_length = std::strlen(t.name);
    if (name_length > 4) std::memcpy(t.barcode, t.name, name_length - 4 < 8 ? name_length - 4 : 8);
    t.barcode[8] = settings_line[0];
    t.barcode[9] = settings_line[35];
    // Once a stop is asked for, nothing more of the task goes out (the
    // settings and the ambles are no blocks of their own to stop at).
    if (Stop_Requested()) return 0;
    Send_Command("CGS");
    const bool announced = Send_Task_Block(t.barcode, kAnnouncementBlock);
    if (!announced && Stop_Requested()) return 0;  // no block, no closing byte to wait for
    Read_Byte();
    if (Timed_Out()) return 0;
    if (!announced) {
        Show_Debug_Message("Initial Error");
        return 0;
    }

    if (Stop_Requested()) return 0;
    std::memset(t.barcode, 0, sizeof t.barcode);
    Settings_From_Line(settings_line, t.barcode);
    if (Write_Barcode_Settings(t.barcode) == 0) {
        Show_Debug_Message("Download Barcode Error");
        return 0;
    }
    Count_Task_Block();
    if (Stop_Requested()) return 0;

    std::memset(t.barcode, 0, sizeof t.barcode);
    std::memcpy(t.barcode, amble, sizeof amble);
    // No prompt byte and no retries here: a plain counted block. A refused
    // "BP" takes no block: sent anyway, its bytes could read as anything to
    // the terminal (a 'T' in a text answers ACK), and the ambles would be
    // reported stored when they were not.
    if (Send_Command("BP") == 0 || Send_Counted_Block(t.barcode, kAmbleBlock) == 0) {
        Show_Debug_Message("Download PPamble Error");
        return 0;
    }
    Count_Task_Block();
    return 1;
}

int Download_Dataform() { return Repeated_Sections(kForm); }
int Download_Variable() { return Single_Section(kVariable); }
int Download_Constant() { return Single_Section(kConstant); }
int Download_Procedure() { return Repeated_Sections(kProcedure); }

int Download_Table() {
    TaskFileState& t = Task_File();
    if (!Task_Stream_Open(t.reader)) return 0;
    if (Stop_Requested()) return 0;
    Send_Command("CGF");
    for (int n = 1; n <= kMaxSections; ++n) {
        const Outcome o = One_Table(t);
        if (o == Outcome::Absent) break;
        if (o == Outcome::Failed) return 0;
    }
    return 1;
}

}  // namespace vek
