// The terminal's state kept in a folder, readable and editable by hand:
//
//   settings.txt   key=value lines (values escaped as below):
//                  date, time, identifier, scan, memory_tests, amble1,
//                  amble2, settings (34 hex digits), settings_form (raw or
//                  nibble), flag.<letter>, name.<0-8>, fields.<0-8>
//   file0.txt ... file8.txt
//                  one record per line, fields separated by ','
//   task_blocks.txt
//                  what downloads left, exactly as received, one line per
//                  command: "CGS" and the announcement block, each section's
//                  command and its blocks, "CF0" and the free task's header
//                  and lines, separated by ','. Loaded back.
//   task.txt       the task as a task file (task_text.h); written only
//   freetask.txt   the free task's form lines (task_text.h); written only
//
// Escaping, so that any byte can be stored: '\\' for a backslash, '\,' for
// a comma, '\xHH' for any byte outside printable ASCII. Lines end in LF; a
// CR before it is ignored. Lines starting with '#' in settings.txt are
// comments.
#pragma once
#include <string>

#include "terminal_state.h"

namespace vek::sim {

std::string Escape_Field(const Bytes& bytes);
// false on a malformed escape.
bool Unescape_Field(const std::string& text, Bytes* out);

// Loads what the folder holds over `state` (files it lacks keep their
// values). false with *error on an unreadable folder or a malformed line.
bool Load_State(const std::string& dir, TerminalState& state, std::string* error);
// Creates the folder when missing and writes every file.
bool Save_State(const std::string& dir, const TerminalState& state, std::string* error);
// Writes the three task files alone (a download's progress).
bool Save_Task(const std::string& dir, const TerminalState& state, std::string* error);

}  // namespace vek::sim
