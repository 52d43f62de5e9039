// Whatever "UPLOAD.SET" holds, reading it must stay inside its word area,
// always leave a complete upload format, say whether every word fitted, and
// agree with the same rules applied to the text, whole or in pieces.
// The file lives in a private folder made current for the run; it is
// removed after every input and the folder at exit.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "context/context.h"
#include "link/link.h"
#include "upload/upload_settings.h"

namespace {

std::string& Folder() {
    static std::string folder;
    return folder;
}

void Remove_Folder() {
    std::remove(vek::kSettingsFile);
    if (!Folder().empty()) ::rmdir(Folder().c_str());
}

bool One_Of(const char* text, const char* const* list, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (std::strcmp(text, list[i]) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vek-fuzz-settings-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr || ::chdir(pattern.c_str()) != 0) std::abort();
    Folder() = pattern;
    std::atexit(Remove_Folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vek::Reset_Library();
    if (std::FILE* f = std::fopen(vek::kSettingsFile, "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    const int result = vek::Read_Upload_Settings();
    const vek::UploadFormat& format = vek::Upload_Format();
    static const char* const kSeparators[] = {"", ",", ";", " "};
    static const char* const kLineEnds[] = {"", "\r\n", "\r", "\n"};
    if (!One_Of(format.separator, kSeparators, 4) || !One_Of(format.line_end, kLineEnds, 4)) std::abort();
    // A failed reading says so with -10; a good one records nothing.
    if ((result == 0) != (vek::Last_Error() == -10)) std::abort();
    // The file is read by the very rules a program applies to the text.
    vek::UploadFormat parsed;
    const char* text = reinterpret_cast<const char*>(data);
    if (vek::Parse_Upload_Settings(text, size, &parsed) != result ||
        std::strcmp(parsed.separator, format.separator) != 0 || std::strcmp(parsed.line_end, format.line_end) != 0 ||
        parsed.header != format.header) {
        std::abort();
    }
    // Where the pieces break changes nothing.
    vek::SettingsWords words;
    const std::size_t piece = size > 0 ? 1 + data[0] % 7 : 1;
    for (std::size_t at = 0; at < size && words.Feed(text + at, size - at < piece ? size - at : piece); at += piece) {
    }
    vek::UploadFormat pieced;
    if (words.Finish(&pieced) != result || std::strcmp(pieced.separator, format.separator) != 0 ||
        std::strcmp(pieced.line_end, format.line_end) != 0 || pieced.header != format.header) {
        std::abort();
    }
    std::remove(vek::kSettingsFile);
    return 0;
}
