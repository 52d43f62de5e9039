#include "upload/upload_settings.h"

#include <cstdio>

#include "context/context.h"
#include "device/input_file.h"
#include "link/errors.h"

namespace vek {
namespace {

UploadFormat& Format() { return Part<UploadFormat>(); }

}  // namespace

const UploadFormat& Upload_Format() { return Format(); }

int Read_Upload_Settings() {
    SettingsWords words;
    // Only read, never written: a read-only file serves as well. A FIFO, a
    // device or a folder of that name cannot be read as one.
    if (std::FILE* f = dev::Open_Regular_Input(kSettingsFile)) {
        char chunk[4096];
        bool more = true;
        while (more) {
            const std::size_t got = std::fread(chunk, 1, sizeof chunk, f);
            if (got == 0) break;
            more = words.Feed(chunk, got);
        }
        // A file that fails half-way was not read: none of its words count.
        if (std::ferror(f) != 0) words = SettingsWords{};
        std::fclose(f);
    }
    const int result = words.Finish(&Format());
    if (result == 0) Report_Error(ERR_UPLOAD_SET, "Upload Set Error");
    return result;
}

}  // namespace vek
