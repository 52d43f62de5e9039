// A task file turned into what a host sends for it, step by step, so the
// simulated terminal's download side can be driven without the library.
// Written for well-formed files (every line within its read limit).
#pragma once
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim_test_util.h"

namespace simtest {

struct HostSection {
    std::string command;
    std::vector<B> blocks;  // header first
};

inline std::string Read_File(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A newline at the end of the text adds no empty last line, and empty text gives no lines. A CR
// before the newline stays in the line.
inline std::vector<std::string> Lines_Of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Space, control characters, DEL and all bytes from 0x80 up count as blank. The cast keeps high
// bytes from comparing as negative where char is signed.
inline bool Blank(char c) { return static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E; }

// The line padded with zeros to `size`; trailing blanks of each column
// (first, last) become zeros, position 0 never does.
using Columns = std::vector<std::pair<std::size_t, std::size_t>>;

// A longer line is cut at `size`. Blanks are cleared from the right until the first other
// character, so blanks inside a value stay: "A B  " in a five-byte column past position 0 becomes
// "A B" and two zeros.
inline B Fixed_Block(const std::string& line, std::size_t size, const Columns& columns = {}) {
    B b(size, 0);
    for (std::size_t i = 0; i < size && i < line.size(); ++i) b[i] = static_cast<std::uint8_t>(line[i]);
    for (auto [first, last] : columns) {
        // p starts one past the column and is lowered in the condition, so the body sees `last`
        // down to `first`. This keeps the unsigned counter from wrapping inside the body when
        // `first` is 0.
        for (std::size_t p = last + 1; p-- > first;) {
            if (p == 0 || !(b[p] == 0 || Blank(static_cast<char>(b[p])))) break;
            b[p] = 0;
        }
    }
    return b;
}

// Skips spaces, then reads digits up to the first other character. No digits, or a position past
// the end, gives 0. The value is capped at 65535 after each digit, so a long number cannot
// overflow.
inline unsigned Decimal(const std::string& s, std::size_t pos) {
    while (pos < s.size() && s[pos] == ' ') ++pos;
    unsigned v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') v = std::min(v * 10 + unsigned(s[pos++] - '0'), 65535u);
    return v;
}

// Both ends are inclusive. Positions 65 to 67 of a 68-byte form line belong to no column, so
// blanks there are sent as they are.
inline const Columns kFormColumns = {
    {0, 8}, {9, 11}, {12, 14}, {15, 31}, {32, 64}};

struct HostTask {
    B announcement;       // the "CGS" block
    B settings;           // 17 bytes, for "BF"
    B amble;              // 23 bytes, for "BP"
    std::vector<HostSection> sections;
};

// The blocks a host sends for a task file named `file_name`.
inline HostTask Host_Task(const std::string& text, const std::string& file_name) {
    const auto lines = Lines_Of(text);
    HostTask t;
    // `at` is the next unread line. Everything below advances it, so the reads must stay in file
    // order; at() throws if the file ends too soon.
    std::size_t at = 1;  // after "###TASKFILE"
    // Position 0 and position 35 go into the announcement, and the 34 characters between them are
    // 17 settings bytes of two characters each. A line under 36 characters throws at at(35).
    const std::string barcode = lines.at(at++);
    t.announcement.assign(10, 0);
    // Takes off the last four characters as the extension: "ORDERS.TSK" gives "ORDERS". A name of
    // four characters or fewer gives an empty one, and unused name bytes stay zero.
    const std::string name = file_name.size() > 4 ? file_name.substr(0, file_name.size() - 4) : "";
    for (std::size_t i = 0; i < name.size() && i < 8; ++i) t.announcement[i] = static_cast<std::uint8_t>(name[i]);
    t.announcement[8] = static_cast<std::uint8_t>(barcode.at(0));
    t.announcement[9] = static_cast<std::uint8_t>(barcode.at(35));
    // The low four bits of each character form half a byte, high half first: '1' (0x31) and ':'
    // (0x3A) give 0x1A.
    for (std::size_t i = 0; i < 17; ++i)
        t.settings.push_back(static_cast<std::uint8_t>(((barcode[1 + 2 * i] & 0x0F) << 4) | (barcode[2 + 2 * i] & 0x0F)));
    // Two fields, each a length byte and then text: the first starts at 0 with room for 10
    // characters, the second at 11 with room for 11.
    t.amble.assign(23, 0);
    for (int k = 0; k < 2; ++k) {
        const std::string& line = lines.at(at++);
        // The text starts at position 11 of the line. Taking at most 10 characters keeps the first
        // field from running into the second one's length byte.
        std::string a = line.size() > 11 ? line.substr(11, 10) : "";
        t.amble[k * 11] = static_cast<std::uint8_t>(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) t.amble[k * 11 + 1 + i] = static_cast<std::uint8_t>(a[i]);
    }
    int forms = 0, procedures = 0;
    while (at < lines.size()) {
        const std::string marker = lines[at++];
        HostSection s;
        if (marker == "###TBLFILE") {
            const std::string table_name = lines.at(at++);
            s.command = "CGT" + table_name.substr(0, 1);
            const std::string header = lines.at(at++);
            s.blocks.push_back(Fixed_Block(header, 10));
            // Rows are read from position 0 and columns from position 6. Cutting the header to 8
            // characters limits the columns to two digits: "00003 02" gives 3 rows of 2, so 6 cell
            // lines follow.
            unsigned rows = Decimal(header.substr(0, 8), 0), cols = Decimal(header.substr(0, 8), 6);
            for (unsigned i = 0; rows && cols && i < rows * cols; ++i) {
                B cell = Str(lines.at(at++));
                // The closing zero is part of the block and is counted in its length, so an empty
                // cell is still a block of one byte.
                cell.push_back(0);
                s.blocks.push_back(cell);
            }
            t.sections.push_back(s);
            continue;
        }
        // The other kinds share one shape: a header line holding a count, then that many lines.
        // The branches only set the command, the sizes, where the count is read and the columns.
        const std::string header = lines.at(at++);
        std::size_t header_size = 0, line_size = 0;
        unsigned count = 0;
        Columns columns;
        if (marker == "###FORMFILE") {
            s.command = "CF" + std::to_string(++forms);
            header_size = 19, line_size = 68, count = Decimal(header, 9), columns = kFormColumns;
        } else if (marker == "###VARIABLE") {
            s.command = "CGV";
            header_size = 13, line_size = 42, count = Decimal(header, 0);
            columns = {{0, 1}, {2, 4}, {5, 7}, {8, 40}};
        } else if (marker == "###CONSTANT") {
            s.command = "CGC";
            header_size = 13, line_size = 20, count = Decimal(header, 0);
        } else if (marker == "###PCDFILE") {
            s.command = "CGP" + std::to_string(++procedures);
            // Only the first five characters are read for the count, so digits directly behind
            // them cannot run into it.
            header_size = 37, line_size = 30, count = Decimal(header.substr(0, 5), 0);
        } else {
            throw std::runtime_error("not a marker: " + marker);
        }
        s.blocks.push_back(Fixed_Block(header, header_size));
        // Constants and procedures leave `columns` empty, so their trailing blanks are sent
        // unchanged.
        for (unsigned i = 0; i < count; ++i) s.blocks.push_back(Fixed_Block(lines.at(at++), line_size, columns));
        t.sections.push_back(s);
    }
    return t;
}

// The free task header and lines a host sends for a free task file.
inline HostSection Host_Free_Task(const std::string& text, const std::string& file_name) {
    HostSection s{"CF0", {}};
    std::vector<B> lines;
    char kind = '0';
    for (const auto& line : Lines_Of(text)) {
        // A blank or empty line ends the task, and so do 16 lines already taken.
        if (line.empty() || Blank(line[0]) || lines.size() == 16) break;
        lines.push_back(Fixed_Block(line, 68, kFormColumns));
        // The keyword is matched without regard to case. Its line has already been added, so it is
        // sent and counted too, and nothing after it is read.
        std::string head = line.substr(0, 8);
        for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (head == "TIMESHOT" || head == "TIMELONG") {
            kind = head == "TIMESHOT" ? '1' : '2';
            break;
        }
    }
    // Thirteen characters: the name from 0, a two-digit line count at 9 and 10, the kind at 12.
    // File name "FREE.TXT" with a single TIMESHOT line gives "FREE     01 1". The digits are
    // written after the name, so they win over a name that reaches them.
    std::string header(13, ' ');
    const std::string name = file_name.substr(0, file_name.find('.'));
    header.replace(0, name.size(), name);
    header[9] = static_cast<char>('0' + lines.size() / 10);
    header[10] = static_cast<char>('0' + lines.size() % 10);
    header[12] = kind;
    s.blocks.push_back(Str(header));
    s.blocks.insert(s.blocks.end(), lines.begin(), lines.end());
    return s;
}

// Sends one section the way the host does and checks every answer: the
// frame's ACKs and the prompt, ACK and the next prompt after each block,
// ACK and the closing byte after the last.
inline ::testing::AssertionResult Send_Section(vek::sim::Terminal& t, const HostSection& s) {
    using vek::sim::Terminal;
    B got = Feed(t, Frame(s.command));
    if (got != B{ctl::ACK, ctl::ACK, Terminal::kPromptByte})
        return ::testing::AssertionFailure() << s.command << ": frame answered wrongly";
    for (std::size_t i = 0; i < s.blocks.size(); ++i) {
        const bool last = i + 1 == s.blocks.size();
        got = Feed(t, Counted(s.blocks[i]));
        if (got != B{ctl::ACK, last ? Terminal::kClosingByte : Terminal::kPromptByte})
            return ::testing::AssertionFailure() << s.command << ": block " << i << " answered wrongly";
    }
    return ::testing::AssertionSuccess();
}

// The whole download of a task file, as the host runs it after the
// handshake: clearing, barcode step, settings, ambles, sections, tables.
inline ::testing::AssertionResult Download(vek::sim::Terminal& t, const HostTask& task) {
    using vek::sim::Terminal;
    for (int i = 0; i <= 8; ++i)
        if (Feed(t, Frame("CK" + std::to_string(i))) != B{ctl::ACK, ctl::ACK})
            return ::testing::AssertionFailure() << "CK" << i;
    if (auto r = Send_Section(t, HostSection{"CGS", {task.announcement}}); !r) return r;
    // The RC answer is not compared. The ACK closes the block it sends, so that the BF frame
    // starts from the online state.
    Feed(t, Frame("RC"));
    Feed(t, ctl::ACK);
    // The three ACKs answer the ENQ, the accepted frame and the block.
    if (Feed(t, Cat({Frame("BF"), Counted(task.settings)})) != B{ctl::ACK, ctl::ACK, ctl::ACK})
        return ::testing::AssertionFailure() << "BF";
    if (Feed(t, Cat({Frame("BP"), Counted(task.amble)})) != B{ctl::ACK, ctl::ACK, ctl::ACK})
        return ::testing::AssertionFailure() << "BP";
    bool tables = false;
    for (const auto& s : task.sections) {
        // CGF goes out once, just before the first table. Without tables it is sent after the last
        // section instead.
        if (!tables && s.command.compare(0, 3, "CGT") == 0) {
            tables = true;
            if (Feed(t, Frame("CGF")) != B{ctl::ACK, ctl::ACK}) return ::testing::AssertionFailure() << "CGF";
        }
        if (auto r = Send_Section(t, s); !r) return r;
    }
    if (!tables && Feed(t, Frame("CGF")) != B{ctl::ACK, ctl::ACK}) return ::testing::AssertionFailure() << "CGF";
    return ::testing::AssertionSuccess();
}

}  // namespace simtest
