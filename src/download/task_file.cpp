#include "download/task_file.h"

#include "device/input_file.h"

#include <cstring>

namespace vek {
namespace {

struct Column {
    std::size_t first;
    std::size_t last;
};

constexpr Column kFormFieldColumns[] = {{0, 8}, {9, 11}, {12, 14}, {15, 31}, {32, 64}};
constexpr Column kVariableColumns[] = {{0, 1}, {2, 4}, {5, 7}, {8, 40}};

template <std::size_t N>
void Trim(std::uint8_t* line, const Column (&columns)[N]) {
    for (const Column& c : columns) {
        const std::size_t first = c.first == 0 ? 1 : c.first;  // position 0 stays as it is
        // The test compares before it decrements, so the unsigned index cannot wrap: for column
        // 9-11 p takes 11, 10, 9 and stops. The first non-blank ends the loop, which keeps blanks
        // inside a field.
        for (std::size_t p = c.last + 1; p-- > first;) {
            if (!Is_Blank(line[p])) break;
            line[p] = 0;
        }
    }
}

// The piece size: a whole task file of the usual size in one read.
constexpr std::size_t kPieceSize = 16 * 1024;

// Reads the piece that follows the one held; false at the end of the file.
bool Next_Piece(TaskReader& r) {
    if (r.at_end) return false;
    std::fpos_t start;
    if (std::fgetpos(r.stream, &start) != 0) {
        r.at_end = true;
        return false;
    }
    const std::size_t n = std::fread(r.buffer.data(), 1, r.buffer.size(), r.stream);
    if (n == 0) {
        r.at_end = true;
        return false;
    }
    // A short read of a regular file is its end: no read to find it again.
    if (n < r.buffer.size()) r.at_end = true;
    r.piece = start;
    ++r.piece_number;
    r.pos = 0;
    r.len = n;
    return true;
}

int Get(TaskReader& r) {
    if (r.pos == r.len && !Next_Piece(r)) return EOF;
    return r.buffer[r.pos++];
}

// Only right after a Get that returned a byte, which is then in the piece.
void Unget(TaskReader& r) { --r.pos; }

// Always true: a place in the pieces can always be kept.
bool Save(TaskReader& reader, TaskPosition& at) {
    at.line = reader.line;
    // The first piece is read before its start is kept (an empty file has
    // none, and then there is nothing to go back to either).
    if (reader.piece_number == 0) Next_Piece(reader);
    at.piece = reader.piece;
    at.piece_number = reader.piece_number;
    at.offset = reader.pos;
    return true;
}

void Restore(TaskReader& reader, const TaskPosition& at) {
    reader.line = at.line;
    if (at.piece_number == reader.piece_number) {
        reader.pos = at.offset;
        return;
    }
    // A piece read before: read it again from where it started.
    std::clearerr(reader.stream);
    reader.at_end = false;
    reader.pos = reader.len = 0;
    reader.piece_number = at.piece_number - 1;
    if (std::fsetpos(reader.stream, &at.piece) != 0 || !Next_Piece(reader)) return;
    reader.pos = at.offset < reader.len ? at.offset : reader.len;
}

}  // namespace

bool Open_Task_Stream(TaskReader& reader, const char* path) {
    Close_Task_Stream(reader);
    // Bytes on every platform: the reader does its own CR LF handling, and
    // positions saved for the marker test are plain byte offsets. Only a
    // regular file: a FIFO's open would wait for a writer, and a device
    // may never end.
    reader.stream = dev::Open_Regular_Input(path, dev::InputMode::Bytes);
    reader.line = 1;
    reader.saved = TaskPosition{};
    if (reader.stream == nullptr) return false;
    try {
        reader.buffer.resize(kPieceSize);
    } catch (...) {
        Close_Task_Stream(reader);
        return false;
    }
    // The pieces are the only buffer: stdio would copy them once more.
    std::setvbuf(reader.stream, nullptr, _IONBF, 0);
    return true;
}

void Close_Task_Stream(TaskReader& reader) {
    if (reader.stream != nullptr) std::fclose(reader.stream);
    reader.stream = nullptr;
    // Memory only while a file is open.
    std::vector<std::uint8_t>().swap(reader.buffer);
    reader.pos = reader.len = 0;
    reader.piece_number = 0;
    reader.at_end = false;
}

LineRead Read_Plain_Line(TaskReader& reader, std::uint8_t* area, std::size_t area_size, std::size_t limit) {
    std::memset(area, 0, area_size);
    LineRead r;
    if (reader.stream == nullptr) return r;
    if (limit >= area_size) limit = area_size - 1;
    while (r.length < limit) {
        int c = Get(reader);
        if (c == EOF) break;
        if (c == '\r') {
            const int next = Get(reader);
            if (next == '\n') {
                c = '\n';
            } else if (next != EOF) {
                Unget(reader);
            }
        }
        area[r.length++] = static_cast<std::uint8_t>(c);
        if (c == '\n') {
            r.ended = true;
            ++reader.line;
            break;
        }
    }
    if (!r.ended && r.length == limit) {
        if (Get(reader) != EOF) {
            Unget(reader);
            r.cut = true;
        }
    }
    return r;
}

LineRead Read_Task_Line(TaskReader& reader, std::uint8_t* area, std::size_t area_size, std::size_t limit) {
    const LineRead r = Read_Plain_Line(reader, area, area_size, limit);
    // With limit 4, "ABCDE" LF is delivered as "ABC" and then "E"; the D gives way to the zero
    // byte.
    if (r.length > 0) area[r.length - 1] = 0;
    return r;
}

bool Match_Section_Marker(TaskReader& reader, std::uint8_t* line_area, const char* marker) {
    if (reader.stream == nullptr) return false;
    const bool saved = Save(reader, reader.saved);
    const LineRead r = Read_Plain_Line(reader, line_area, kTaskLineArea, kMarkerLimit);
    const std::size_t n = std::strlen(marker);
    if (r.length == n + 1 && std::memcmp(line_area, marker, n) == 0 && line_area[n] == '\n') return true;
    if (saved) Restore(reader, reader.saved);
    return false;
}

bool Lines_Ahead(TaskReader& reader, std::uint64_t count, std::size_t limit) {
    if (reader.stream == nullptr) return false;
    TaskPosition at;
    if (!Save(reader, at)) return false;
    std::uint8_t scratch[kTaskLineArea];
    bool all = true;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!Read_Plain_Line(reader, scratch, sizeof scratch, limit)) {
            all = false;
            break;
        }
    }
    Restore(reader, at);
    return all;
}

bool Save_Position(TaskReader& reader) {
    return reader.stream != nullptr && Save(reader, reader.saved);
}

void Back_To_Saved(TaskReader& reader) {
    if (reader.stream != nullptr) Restore(reader, reader.saved);
}

void Trim_Columns(std::uint8_t* line, Columns columns) {
    if (columns == Columns::FormField) {
        Trim(line, kFormFieldColumns);
    } else {
        Trim(line, kVariableColumns);
    }
}

// The result points into path and lives only as long as it does.
const char* Task_Name_Of(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    return name;
}

bool Task_Name_Fits(const char* path) { return std::strlen(Task_Name_Of(path)) <= kTaskNameMax; }

void Settings_From_Line(const std::uint8_t* line, std::uint8_t* block17) {
    for (std::size_t i = 0; i < 17; ++i) {
        // Digits '3' and '7' (0x33, 0x37) pack into 0x37. The last pair sits at positions 33 and
        // 34, so line needs at least 35 bytes.
        block17[i] = static_cast<std::uint8_t>(((line[1 + 2 * i] & 0x0F) << 4) | (line[2 + 2 * i] & 0x0F));
    }
}

std::size_t Amble_Text_Length(const std::uint8_t* line) {
    std::size_t n = 0;
    while (n < kAmbleTextMax && line[kAmbleTextAt + n] != 0) ++n;
    return n;
}

int Time_Line_Kind(const std::uint8_t* line) {
    // Only the line's letters are raised to upper case, so word must be given in capitals. A short
    // line fails at its zero byte.
    auto same = [line](const char* word) {
        for (std::size_t i = 0; i < 8; ++i) {
            std::uint8_t c = line[i];
            if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
            if (c != static_cast<std::uint8_t>(word[i])) return false;
        }
        return true;
    };
    if (same("TIMESHOT")) return 1;
    if (same("TIMELONG")) return 2;
    return 0;
}

}  // namespace vek
