// Names (ports, files, task names, identifiers) as the tool prints them: a
// name comes from the user or from the system and may hold bytes that a
// terminal would act on.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vek::cli {

// The name with every control byte (0x00-0x1F, 0x7F), every C1 control
// (U+0080-U+009F) and every byte that is not part of valid UTF-8 written as
// \xHH; printable ASCII and other UTF-8 characters as they are.
std::string Shown(std::string_view name);

// The columns a shown name takes on a terminal, one a character (UTF-8
// code point): what tables are aligned by, not bytes.
std::size_t Columns_Of(std::string_view shown);
// The shown name with spaces after it up to `columns` (none when wider).
std::string Padded_To(std::string_view shown, std::size_t columns);

}  // namespace vek::cli
