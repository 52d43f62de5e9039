/*
 * Keeps a terminal's state as text files in one folder and reads it back. Settings are key=value
 * lines, each data file has one record per line, and the task blocks have one comma-separated line
 * per section; all share one escaping, so any byte survives on a single line. Loading fills a copy
 * and hands it over only when everything parsed. Saving the state ends by saving the task, which
 * can also be saved alone. Of the three task files only task_blocks.txt is read back.
 */
#include "state_folder.h"

#include "task_text.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace vek::sim {
namespace fs = std::filesystem;
namespace {

// The value of one hex digit in either case, so 'B' and 'b' both give 11; -1 for other characters,
// which callers test for.
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits at unescaped commas, unescaping each piece.
bool Split_Line(const std::string& line, std::vector<Bytes>* out) {
    // On success there is at least one piece: an empty line gives one empty field, and "a," gives
    // "a" and an empty one. Load_State relies on this when it takes the first piece unchecked.
    out->clear();
    std::string piece;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // The backslash and the character after it are copied together, so an escaped comma does
        // not split. The text a\,b,c gives the pieces a\,b and c, which unescape to "a,b" and "c".
        // A lone backslash at the end of the line stays in the piece and makes Unescape_Field
        // fail.
        if (line[i] == '\\' && i + 1 < line.size()) {
            piece += line[i];
            piece += line[++i];
        } else if (line[i] == ',') {
            Bytes b;
            if (!Unescape_Field(piece, &b)) return false;
            out->push_back(std::move(b));
            piece.clear();
        } else {
            piece += line[i];
        }
    }
    Bytes b;
    if (!Unescape_Field(piece, &b)) return false;
    out->push_back(std::move(b));
    return true;
}

std::string Join(const std::vector<Bytes>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) line += ',';
        line += Escape_Field(fields[i]);
    }
    return line;
}

// A file that cannot be opened counts as absent, not as an error: the result is true with present
// false. False means that reading broke off after the file was open.
bool Read_Lines(const fs::path& p, std::vector<std::string>* lines, bool* present) {
    lines->clear();
    std::ifstream in(p, std::ios::binary);
    *present = static_cast<bool>(in);
    if (!in) return true;
    std::string line;
    while (std::getline(in, line)) {
        // Accepts files edited with CRLF line ends. No data is lost by this, because Escape_Field
        // writes a carriage return in a field as \x0D.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines->push_back(line);
    }
    return !in.bad();
}

bool Parse_Count(const std::string& s, std::size_t max, std::size_t* out) {
    // Nine digits at most keep the sum below 1000000000, so it cannot overflow even a 32-bit
    // size_t. Leading zeros are accepted: "007" gives 7. On failure the output is left untouched.
    if (s.empty() || s.size() > 9) return false;
    std::size_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

// The error pointer may be null. Returning false lets callers report and leave in one statement.
bool Fail(std::string* error, const std::string& what) {
    if (error) *error = what;
    return false;
}

}  // namespace

// The inverse of Unescape_Field. The bytes 41 2C 0A become A\,\x0A, so neither a comma nor a line
// end in the data can be taken for a separator.
std::string Escape_Field(const Bytes& bytes) {
    std::string s;
    for (char c : bytes) {
        // Without the unsigned cast a byte such as FF could be negative where char is signed, and
        // would not print as two hex digits.
        auto u = static_cast<unsigned char>(c);
        if (c == '\\') s += "\\\\";
        else if (c == ',') s += "\\,";
        else if (u < 0x20 || u >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            s += buf;
        } else s += c;
    }
    return s;
}

// Accepts just the three escapes that Escape_Field writes: a doubled backslash, an escaped comma,
// and \x with two hex digits. Anything else after a backslash fails, and the output may then hold
// part of the text.
bool Unescape_Field(const std::string& text, Bytes* out) {
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *out += text[i];
            continue;
        }
        if (i + 1 >= text.size()) return false;
        char e = text[++i];
        if (e == '\\' || e == ',') {
            *out += e;
        } else if (e == 'x' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
            *out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
            // Moves to the second hex digit; the loop's own step then passes it. In \x2C the index
            // goes from the x at 1 to the C at 3, and the byte is 2 * 16 + 12 = 44, a comma.
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

bool Load_State(const std::string& dir, TerminalState& state, std::string* error) {
    const fs::path root(dir);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return Fail(error, "not a folder: " + dir);
    // Starting from the caller's state means that keys and files that are absent keep their
    // present values, and a failure on the way leaves the caller's state unchanged.
    TerminalState s = state;
    std::vector<std::string> lines;
    bool present = false;

    if (!Read_Lines(root / "settings.txt", &lines, &present)) return Fail(error, "cannot read settings.txt");
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        if (line.empty() || line[0] == '#') continue;
        const std::string where = "settings.txt:" + std::to_string(n + 1);
        // Splits at the first '=' only, so a value may hold more of them; Escape_Field does not
        // escape that character.
        auto eq = line.find('=');
        if (eq == std::string::npos) return Fail(error, where + ": no '='");
        std::string key = line.substr(0, eq);
        Bytes value;
        if (!Unescape_Field(line.substr(eq + 1), &value)) return Fail(error, where + ": bad escape");
        std::size_t num = 0;
        // Matches keys such as "name.3": the prefix, then a number from 0 to kDataFiles - 1. An
        // index out of range does not match, so the line ends up as an unknown key.
        auto file_index = [&](const char* prefix, std::size_t* i) {
            std::string p(prefix);
            return key.compare(0, p.size(), p) == 0 && Parse_Count(key.substr(p.size()), kDataFiles - 1, i);
        };
        std::size_t fi = 0;
        if (key == "date") s.date = value;
        else if (key == "time") s.time = value;
        else if (key == "identifier") s.identifier = value;
        else if (key == "scan") s.scan_data = value;
        else if (key == "amble1") s.amble1 = value.substr(0, kAmble1Max);
        else if (key == "amble2") s.amble2 = value.substr(0, kAmble2Max);
        else if (key == "memory_tests") {
            if (!Parse_Count(value, 999999999, &num)) return Fail(error, where + ": bad number");
            s.memory_tests = static_cast<unsigned>(num);
        } else if (key == "settings_form") {
            if (value == "raw") s.settings_form = SettingsForm::Raw;
            else if (value == "nibble") s.settings_form = SettingsForm::Nibble;
            else return Fail(error, where + ": settings_form is raw or nibble");
        } else if (key == "settings") {
            if (value.size() != 2 * kSettingsSize) return Fail(error, where + ": settings needs 34 hex digits");
            for (std::size_t i = 0; i < kSettingsSize; ++i) {
                // Two digits make one byte, high digit first: "3C" gives 3 * 16 + 12 = 60.
                int hi = Hex(value[2 * i]), lo = Hex(value[2 * i + 1]);
                if (hi < 0 || lo < 0) return Fail(error, where + ": settings needs 34 hex digits");
                s.settings[i] = static_cast<std::uint8_t>(hi * 16 + lo);
            }
        } else if (key.size() == 6 && key.compare(0, 5, "flag.") == 0) {
            // The sixth character is the flag's letter, so "flag.A" sets the flag A. Flags already
            // in the state that the file does not name stay as they are.
            s.flags[key[5]] = value;
        } else if (file_index("name.", &fi)) {
            s.files[fi].name = value;
        } else if (file_index("fields.", &fi)) {
            if (!Parse_Count(value, kMaxFields, &num)) return Fail(error, where + ": field count 0 to 99");
            s.files[fi].field_count = num;
        } else {
            return Fail(error, where + ": unknown key '" + key + "'");
        }
    }

    for (int i = 0; i < kDataFiles; ++i) {
        const std::string name = "file" + std::to_string(i) + ".txt";
        if (!Read_Lines(root / name, &lines, &present)) return Fail(error, "cannot read " + name);
        if (!present) continue;
        auto& file = s.files[static_cast<std::size_t>(i)];
        // Only a file that is present replaces the records: an empty one clears them, an absent
        // one keeps them.
        file.records.clear();
        for (std::size_t n = 0; n < lines.size(); ++n) {
            std::vector<Bytes> fields;
            // An empty line is a record too, with one empty field.
            if (!Split_Line(lines[n], &fields)) return Fail(error, name + ":" + std::to_string(n + 1) + ": bad escape");
            for (auto& f : fields) if (f.size() > kMaxField) f.resize(kMaxField);
            // Fields that are too long are cut and surplus records dropped without an error.
            // Surplus lines are still parsed, so a bad escape in one fails the load.
            if (file.records.size() < kMaxRecords) file.records.push_back(std::move(fields));
        }
    }

    if (!Read_Lines(root / "task_blocks.txt", &lines, &present)) return Fail(error, "cannot read task_blocks.txt");
    if (present) {
        // The file replaces the whole task, so an empty file means no task at all.
        s.task = TaskStore{};
        for (std::size_t n = 0; n < lines.size(); ++n) {
            const std::string where = "task_blocks.txt:" + std::to_string(n + 1);
            std::vector<Bytes> parts;
            if (!Split_Line(lines[n], &parts)) return Fail(error, where + ": bad escape");
            const Bytes& command = parts[0];
            // Copies the blocks and leaves parts alone, because command refers to its first
            // element and is still used below.
            std::vector<Bytes> blocks(parts.begin() + 1, parts.end());
            if (command == "CGS") {
                if (blocks.size() != 1) return Fail(error, where + ": CGS holds one block");
                s.task.announcement = blocks[0];
            } else if (command == "CF0") {
                if (blocks.empty()) return Fail(error, where + ": CF0 needs its header");
                s.task.free_task_held = true;
                s.task.free_header = blocks[0];
                s.task.free_lines.assign(blocks.begin() + 1, blocks.end());
            } else {
                // Also catches a blank line, which splits into an empty command without blocks;
                // unlike settings.txt, this file may not have any.
                if (blocks.empty()) return Fail(error, where + ": a section needs its header");
                // Sections are kept in file order, and a repeated command adds another section
                // instead of replacing the earlier one.
                s.task.sections.push_back(TaskSection{command, std::move(blocks)});
            }
        }
    }
    // The one place where the caller's state changes.
    state = std::move(s);
    return true;
}

bool Save_State(const std::string& dir, const TerminalState& state, std::string* error) {
    const fs::path root(dir);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (!fs::is_directory(root, ec)) return Fail(error, "cannot create folder " + dir);
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream out(root / name, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing before the test makes a failed flush, such as on a full disk, count as a failed
        // write.
        out.close();
        return static_cast<bool>(out);
    };
    std::ostringstream set;
    set << "# simulated terminal state\n";
    set << "date=" << Escape_Field(state.date) << "\n";
    set << "time=" << Escape_Field(state.time) << "\n";
    set << "identifier=" << Escape_Field(state.identifier) << "\n";
    set << "scan=" << Escape_Field(state.scan_data) << "\n";
    set << "memory_tests=" << state.memory_tests << "\n";
    set << "amble1=" << Escape_Field(state.amble1) << "\n";
    set << "amble2=" << Escape_Field(state.amble2) << "\n";
    set << "settings=";
    for (auto b : state.settings) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02X", b);
        set << buf;
    }
    set << "\n";
    set << "settings_form=" << (state.settings_form == SettingsForm::Nibble ? "nibble" : "raw") << "\n";
    // With '=' as the letter the line would begin "flag.==", and loading would cut the key to
    // "flag.", which is unknown and would fail the whole load.
    for (const auto& [letter, text] : state.flags) {
        // A flag letter outside printable ASCII could not be read back.
        if (static_cast<unsigned char>(letter) > 0x20 && static_cast<unsigned char>(letter) < 0x7F && letter != '=')
            set << "flag." << letter << "=" << Escape_Field(text) << "\n";
    }
    for (int i = 0; i < kDataFiles; ++i) {
        const auto& f = state.files[static_cast<std::size_t>(i)];
        set << "name." << i << "=" << Escape_Field(f.name) << "\n";
        // Held to the limit that Load_State enforces, since a larger count would make the saved
        // folder unreadable.
        set << "fields." << i << "=" << std::min(f.field_count, kMaxFields) << "\n";
    }
    if (!write("settings.txt", set.str())) return Fail(error, "cannot write settings.txt");
    // A file without records is still written, empty, so that loading clears the records there
    // instead of keeping old ones.
    for (int i = 0; i < kDataFiles; ++i) {
        std::string text;
        for (const auto& rec : state.files[static_cast<std::size_t>(i)].records) text += Join(rec) + "\n";
        std::string name = "file" + std::to_string(i) + ".txt";
        if (!write(name, text)) return Fail(error, "cannot write " + name);
    }
    return Save_Task(dir, state, error);
    return true;
}

// Creates the folder itself, so it works without a Save_State before it.
bool Save_Task(const std::string& dir, const TerminalState& state, std::string* error) {
    const fs::path root(dir);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (!fs::is_directory(root, ec)) return Fail(error, "cannot create folder " + dir);
    const TaskStore& task = state.task;
    std::string blocks;
    if (!task.announcement.empty()) blocks += Join({"CGS", task.announcement}) + "\n";
    for (const auto& sec : task.sections) {
        // The command goes first and its blocks follow as fields: the command S with the blocks
        // "h" and "a,b" becomes S,h,a\,b.
        std::vector<Bytes> parts{sec.command};
        parts.insert(parts.end(), sec.blocks.begin(), sec.blocks.end());
        blocks += Join(parts) + "\n";
    }
    // The flag decides, not the header's text. A held task with an empty header and no lines is
    // written as "CF0,", which loads as one empty block and so is held again.
    if (task.free_task_held) {
        std::vector<Bytes> parts{"CF0", task.free_header};
        parts.insert(parts.end(), task.free_lines.begin(), task.free_lines.end());
        blocks += Join(parts) + "\n";
    }
    // Each file is replaced whole, so that a reader never sees half of one.
    auto write = [&](const std::string& name, const std::string& text) {
        const fs::path tmp = root / (name + ".tmp");
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << text;
            out.close();
            // Tested before the rename, so a failed write leaves the previous file in place.
            if (!out) return false;
        }
        std::error_code rename_error;
        // The temporary file is in the same folder, which keeps the rename within one file system.
        fs::rename(tmp, root / name, rename_error);
        return !rename_error;
    };
    // The three files are replaced one after another, so a failure part way leaves the earlier
    // ones new and the later ones old.
    if (!write("task_blocks.txt", blocks)) return Fail(error, "cannot write task_blocks.txt");
    if (!write("task.txt", Task_File_Text(state))) return Fail(error, "cannot write task.txt");
    if (!write("freetask.txt", Free_Task_Text(task))) return Fail(error, "cannot write freetask.txt");
    return true;
}

}  // namespace vek::sim
