// Download tests: the memory-device fixture with a temporary folder for the
// task files, and the bytes both sides send in a download.
#pragma once
#include <string>
#include <vector>

#include "support/command_fixture.h"
#include "support/temp_folder.h"
#include "support/upload_fixture.h"

namespace vek::test {

// s padded with zero bytes to n.
inline Bytes Pad(const std::string& s, std::size_t n) {
    Bytes out = B(s);
    out.resize(n, 0);
    return out;
}

// Terminal: a block sent with retries taken (prompt byte, ACK).
inline Bytes Block_Taken() { return B({'p', 0x06}); }
// Host: a block as Send_Block_Retry sends it (full 8-bit checksum).
inline Bytes Block_Sent(const Bytes& payload) { return Counted(payload, false); }

// Terminal: an accepted settings read in raw form, 17 bytes of value v.
inline Bytes Settings_Answer(std::uint8_t v = 0) { return Cat({kAccept, Counted(Bytes(17, v))}); }
inline Bytes Settings_Request() { return Cat({Frame("RC"), B({0x06})}); }

struct ProgressLog {
    std::vector<std::pair<long, long>> calls;
    static void VEK_CALL On_Progress(void* ctx, long done, long total) {
        static_cast<ProgressLog*>(ctx)->calls.emplace_back(done, total);
    }
};

class DownloadTest : public CommandTest {
protected:
    void TearDown() override {
        VEK_Set_Progress_Handler(nullptr, nullptr);
        CommandTest::TearDown();
    }
    std::string Write(const std::string& name, const std::string& bytes) {
        folder.Write(name, bytes);
        return (folder.path() / name).string();
    }
    void Push(const Bytes& b) { dev().Push_Bytes(b.data(), b.size()); }
    TempFolder folder;
};

}  // namespace vek::test
