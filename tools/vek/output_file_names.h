// The names an output file takes beside its target (output_file.h): the
// temporary written until the output is complete, and the partial file
// kept after a failure. Each fits in a folder whose names hold at most
// name_max bytes, however long the target's name.
#pragma once
#include <cstddef>
#include <string>

namespace vek::cli {

// The longest file name a folder takes where the system cannot say.
inline constexpr std::size_t kDefaultNameMax = 255;

// What every temporary of a target named `name` starts with: ".NAME.vek-",
// or ".vek-" and 16 hex digits of a hash of the name when that would not
// leave room for the rest.
std::string Temporary_Prefix(const std::string& name, std::size_t name_max);
// A temporary's whole name: the prefix, the writer's process id, '-' and
// `random` (six letters or digits; "XXXXXX" for mkstemp).
std::string Temporary_Name(const std::string& name, unsigned long pid, const std::string& random,
                           std::size_t name_max);
// Whether `entry` is a temporary of the target `name`, written by process
// *pid: exactly the prefix, digits, '-' and six letters or digits.
bool Is_Temporary_Of(const std::string& entry, const std::string& name, std::size_t name_max, unsigned long* pid);

// NAME.partial; a name too long for that is cut (at a character boundary
// of UTF-8) to make room.
std::string Partial_Name(const std::string& name, std::size_t name_max);
// NAME.partial.N (N from 1), cut the same way: where the records go when
// NAME.partial is taken by something a rename cannot replace (a folder).
// No such name is ever taken for a temporary.
std::string Numbered_Partial_Name(const std::string& name, unsigned n, std::size_t name_max);
// How many numbered names are tried before the records keep their
// temporary's name.
inline constexpr unsigned kNumberedPartials = 100;

}  // namespace vek::cli
