// The task a download left in the terminal, written back as a task file, so
// that a test can compare it with the file the host sent.
//
// Canonical form (LF line ends):
//   ###TASKFILE
//   barcode line: announcement byte 8, then '0' + nibble for each half of
//                 the 17 settings bytes (34 characters '0'..'?'), then
//                 announcement byte 9
//   "PREAMBLE   " + first amble text   ("PREAMBLE" alone when empty)
//   "POSTAMBLE  " + second amble text  ("POSTAMBLE" alone when empty)
//   sections: forms 1..8, variables, constants, procedures 1..8, then the
//   tables in the order they arrived. Each is its marker line, then one
//   line per block; a table has a name line (the character after "CGT",
//   or empty) before its header, and its cells lose their final zero.
// A block becomes a line by dropping its trailing zero bytes and turning
// the zero bytes left inside it into spaces: a file whose lines have no
// trailing blanks comes back byte for byte.
#pragma once
#include <string>

#include "terminal_state.h"

namespace vek::sim {

// One received block as a task file line.
std::string Block_Line(const Bytes& block);
// The task file of everything the terminal holds (see above).
std::string Task_File_Text(const TerminalState& state);
// The free task as its file: one line per form line, nothing else.
std::string Free_Task_Text(const TaskStore& task);

}  // namespace vek::sim
