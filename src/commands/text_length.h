// Length checks of caller texts that must fit a fixed field.
#pragma once
#include <cstddef>

namespace vek {

// The length of text, or max + 1 when it is longer than max; never looks
// past the character that decides it.
inline std::size_t Bounded_Length(const char* text, std::size_t max) {
    std::size_t n = 0;
    while (n <= max && text[n] != '\0') ++n;
    return n;
}

}  // namespace vek
