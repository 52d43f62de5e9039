#include "upload/upload_settings.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "context/context.h"
#include "link/errors.h"

namespace vek {
namespace {

UploadFormat& Format() { return Part<UploadFormat>(); }

// The file's first kSettingsRead bytes; empty when it cannot be opened.
std::string Settings_Text() {
    std::string text;
    // Only read, never written: a read-only file serves as well.
    std::FILE* f = std::fopen(kSettingsFile, "r");
    if (f == nullptr) return text;
    char chunk[4096];
    while (text.size() < kSettingsRead) {
        const std::size_t want = std::min(sizeof chunk, kSettingsRead - text.size());
        const std::size_t got = std::fread(chunk, 1, want, f);
        text.append(chunk, got);
        if (got < want) break;
    }
    std::fclose(f);
    return text;
}

}  // namespace

const UploadFormat& Upload_Format() { return Format(); }

int Read_Upload_Settings() {
    const std::string text = Settings_Text();
    const int result = Parse_Upload_Settings(text.data(), text.size(), &Format());
    if (result == 0) Report_Error(ERR_UPLOAD_SET, "Upload Set Error");
    return result;
}

}  // namespace vek
