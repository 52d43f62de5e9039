// The upload's PC output file, written in place, behind a small platform
// interface. An existing file is overwritten from its start and cut where the
// writing ended, never appended to; it is held exclusively while open.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vek::dev {

struct InPlaceFile;

// Creates the file when missing, opens it without truncating otherwise.
// nullptr when it cannot be opened or another holder has it locked.
InPlaceFile* Open_Output(const char* path);

// Writes all n bytes at the write position; false on failure.
bool Write_Output(InPlaceFile* file, const std::uint8_t* bytes, std::size_t n);

// Cuts the file at the write position, then releases and closes it.
void Close_Output(InPlaceFile* file);

}  // namespace vek::dev
