// The sample task files under samples/ and their text.
#pragma once
#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>

namespace vek::test {

#ifdef VEK_SAMPLES_DIR
inline std::string Sample_Path(const char* name) { return std::string(VEK_SAMPLES_DIR) + "/" + name; }
#endif

// A file's bytes, whole; empty when it cannot be read.
inline std::string Read_Whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first `lines` lines of a text, each with its LF.
inline std::string First_Lines(const std::string& text, std::size_t lines) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < lines && at != std::string::npos; ++i) {
        at = text.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    return at == std::string::npos ? text : text.substr(0, at);
}

}  // namespace vek::test
