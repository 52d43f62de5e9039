/*
 * Turns the terminal's stored task back into the text of a task file, so that it can be compared
 * with the file a host sent. Task_File_Text writes the barcode, settings and amble lines first,
 * then sorts pointers to the stored sections by rank and writes each under its marker; the stored
 * task itself is not reordered. Block_Line turns each block into one line, for the free task too.
 */
#include "task_text.h"

#include <algorithm>

namespace vek::sim {
namespace {

// Sort place of a section command; tables keep their arrival order.
int Section_Rank(const Bytes& command) {
    if (command.size() == 3 && command.compare(0, 2, "CF") == 0) return command[2] - '0';           // 1-8
    if (command == "CGV") return 9;
    if (command == "CGC") return 10;
    if (command.size() == 4 && command.compare(0, 3, "CGP") == 0) return 10 + (command[3] - '0');  // 11-18
    return 19;                                                                                  // "CGT"
}

const char* Marker_Of(const Bytes& command) {
    int rank = Section_Rank(command);
    if (rank <= 8) return "###FORMFILE";
    if (rank == 9) return "###VARIABLE";
    if (rank == 10) return "###CONSTANT";
    if (rank <= 18) return "###PCDFILE";
    return "###TBLFILE";
}

std::string Amble_Line(const char* label, const Bytes& text) {
    if (text.empty()) return std::string(label) + "\n";
    std::string line(label);
    line.resize(11, ' ');
    return line + text + "\n";
}

// A zero byte in the barcode line becomes a blank, so the line keeps its 36 characters.
char Printable_Or_Space(char c) { return c == '\0' ? ' ' : c; }

}  // namespace

std::string Block_Line(const Bytes& block) {
    std::string line = block;
    while (!line.empty() && line.back() == '\0') line.pop_back();
    // Trailing zeros must be gone before this step, or padding would turn into blanks: "AB", zero,
    // "C", zero, zero gives "AB C".
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

std::string Task_File_Text(const TerminalState& state) {
    const TaskStore& task = state.task;
    std::string text = "###TASKFILE\n";
    // Without an announcement the barcode line still needs its two
    // characters; '0' is what an all-default line holds.
    text += task.announcement.size() > 8 ? Printable_Or_Space(task.announcement[8]) : '0';
    for (auto b : state.settings) {
        // 0x3A gives '3' and then ':', since halves above 9 run on past the digits.
        text += static_cast<char>('0' + (b >> 4));
        text += static_cast<char>('0' + (b & 0x0F));
    }
    text += task.announcement.size() > 9 ? Printable_Or_Space(task.announcement[9]) : '0';
    text += '\n';
    text += Amble_Line("PREAMBLE", state.amble1);
    text += Amble_Line("POSTAMBLE", state.amble2);

    std::vector<const TaskSection*> order;
    for (const auto& s : task.sections) order.push_back(&s);
    // Tables share rank 19, so only a stable sort keeps them in arrival order.
    std::stable_sort(order.begin(), order.end(), [](const TaskSection* a, const TaskSection* b) {
        return Section_Rank(a->command) < Section_Rank(b->command);
    });
    for (const TaskSection* s : order) {
        text += Marker_Of(s->command);
        text += '\n';
        const bool table = Section_Rank(s->command) == 19;
        if (table) text += s->command.substr(3) + "\n";
        for (std::size_t i = 0; i < s->blocks.size(); ++i) {
            Bytes block = s->blocks[i];
            if (table && i > 0 && !block.empty()) block.pop_back();  // the cell's terminating zero
            text += Block_Line(block) + "\n";
        }
    }
    return text;
}

std::string Free_Task_Text(const TaskStore& task) {
    std::string text;
    for (const auto& line : task.free_lines) text += Block_Line(line) + "\n";
    return text;
}

}  // namespace vek::sim
