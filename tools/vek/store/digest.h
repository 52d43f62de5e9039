// The digest that says whether a terminal still holds the records a
// collection stored: SHA-256 over the records in order, each as its field
// count and then every field's length and bytes (lengths as 4-byte
// big-endian numbers), so that no two different record lists share an
// input. Written as 64 lower-case hex digits.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "field_text.h"

namespace vek::store {

// The digest of records[0 .. count).
std::string Records_Digest(const std::vector<Record>& records, std::size_t count);

// SHA-256 of bytes, in hex (the digest's own building block).
std::string Sha256_Hex(const std::string& bytes);

}  // namespace vek::store
