// Upload tests: the memory-device fixture with the upload state at load, and
// builders for what a terminal sends during an upload.
#pragma once
#include <array>
#include "context/context.h"
#include <cstdio>
#include <string>

#include "support/guarded_area.h"
#include "support/mem_fixture.h"
#include "terminal/file_table.h"
#include "terminal/decimal.h"
#include "link/hooks.h"
#include "upload/upload_control.h"
#include "upload/upload_settings.h"

namespace vek::test {

struct FileCounts {
    int records = 0;
    int fields = 0;
};

// The status reply text: nine 17-byte entries (name, five-digit record count,
// a space, two-digit field count, a space), then the rest of a full reply.
inline std::string Status_Text(const std::array<FileCounts, 9>& files) {
    std::string text;
    for (int i = 0; i < 9; ++i) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "DATA%d   %5d %2d ", i, files[static_cast<std::size_t>(i)].records,
                      files[static_cast<std::size_t>(i)].fields);
        text += entry;
    }
    text += std::string(47, ' ');
    text += "FORM1   FORM2   FORM3   FORM4   1234 5678 123456789";
    text.resize(255, ' ');
    return text;
}
inline std::array<FileCounts, 9> One_File(int index, int records, int fields) {
    std::array<FileCounts, 9> files{};
    files[static_cast<std::size_t>(index)] = FileCounts{records, fields};
    return files;
}

// The terminal's side of the status read: a byte for the ENQ, ACK, the reply.
inline Bytes Status_Answer(const std::string& text) {
    return Cat({B({'x', 0x06, 0x02}), B(text), B({0x03})});
}
// What the host sends for the status read: the "RX" frame and the ACK of the reply.
inline Bytes Status_Request() { return B({0x05, 0x02, 'R', 'X', 0x03, 0x06}); }
inline Bytes Upload_Request(char designator) { return B({0x05, 0x02, 'C', 'U', designator, 0x03}); }
inline Bytes Handshake() { return B({0x05, 'U', 'T'}); }
inline Bytes Handshake_Answer() { return B({0x06, 0x07, 'x'}); }

class UploadTest : public MemTest {
protected:
    void Push(const Bytes& b) { dev().Push_Bytes(b.data(), b.size()); }
};

static_assert(sizeof(UploadTest) == sizeof(MemTest), "a UploadTest member belongs in MemCaseState, so that Fresh() renews it");

}  // namespace vek::test
