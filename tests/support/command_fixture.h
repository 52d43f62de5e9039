// Terminal command tests: the memory-device fixture with the settings form at
// its load value, caller areas fenced by guard bytes, and the frames as they
// travel.
#pragma once
#include <algorithm>
#include <cstddef>
#include <string>

#include "commands/barcode_settings.h"
#include "protocol/checksum.h"
#include "support/mem_fixture.h"

namespace vek::test {

// A caller area of exactly n bytes with 16 guard bytes on either side; all of
// it starts as kFill, so an area the library must not touch can be checked too.
struct FencedArea {
    static constexpr std::uint8_t kFill = 0xEE;
    explicit FencedArea(std::size_t n) : bytes(n + 32, kFill), size(n) {}
    std::uint8_t* area() { return bytes.data() + 16; }
    char* text() { return reinterpret_cast<char*>(area()); }
    Bytes Content() const { return Bytes(bytes.begin() + 16, bytes.begin() + 16 + static_cast<std::ptrdiff_t>(size)); }
    bool Guards_Intact() const {
        for (std::size_t i = 0; i < 16; ++i) {
            if (bytes[i] != kFill || bytes[16 + size + i] != kFill) return false;
        }
        return true;
    }
    bool Untouched() const {
        return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == kFill; });
    }
    Bytes bytes;
    std::size_t size;
};

// A counted block: length, payload, checksum (7-bit on a 7-data-bit line).
inline Bytes Counted(const Bytes& payload, bool seven_bit = false) {
    Bytes out{static_cast<std::uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(Block_Checksum(payload.data(), payload.size(), seven_bit));
    return out;
}

// The same block with a checksum that does not add up.
inline Bytes Bad_Counted(const Bytes& payload) {
    Bytes out = Counted(payload);
    out.back() = static_cast<std::uint8_t>(out.back() + 1);
    return out;
}

// What the host sends for a command frame: ENQ, STX, text, ETX.
inline Bytes Frame(const std::string& text) { return Cat({B({0x05, 0x02}), B(text), B({0x03})}); }

// The terminal's side of an accepted command frame: any byte to ENQ, ACK.
inline const Bytes kAccept = B({0x06, 0x06});

class CommandTest : public MemTest {
protected:
    void SetUp() override {
        MemTest::SetUp();
        Reset_Barcode_Form();
    }
    void TearDown() override {
        Reset_Barcode_Form();
        MemTest::TearDown();
    }
    // Online on a line with the given data bits, handshake bytes cleared.
    void Online_With(int data_bits) {
        ASSERT_EQ(VEK_Remot_Set_Comm("mem:line", 9600, data_bits, 0, 0), 1);
        VEK_Remot_Open_Comm();
        dev().Push({0x06, 0x07, 0x06});
        ASSERT_EQ(VEK_Remot_Online(), 1);
        dev().Clear_Written();
    }
    // Queues what the terminal sends, optionally followed by silence.
    void Terminal(const Bytes& bytes, bool then_silent = false) {
        dev().Push_Bytes(bytes.data(), bytes.size());
        if (then_silent) dev().Push_Silence();
    }
};

}  // namespace vek::test
