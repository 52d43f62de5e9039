// Terminal command tests: the memory-device fixture with the settings form at
// its load value, caller areas fenced by guard bytes, and the frames as they
// travel.
#pragma once
#include <algorithm>
#include "context/context.h"
#include <cstddef>
#include <string>

#include "terminal/barcode_settings.h"
#include "support/guarded_area.h"
#include "support/mem_fixture.h"

namespace vek::test {

// An exact-size area whose fill shows whether anything was written.
struct FencedArea : GuardedArea {
    static constexpr std::uint8_t kFill = 0xEE;
    explicit FencedArea(std::size_t n) : GuardedArea(n, kFill) {}
};

// What the host sends for a command frame: ENQ, STX, text, ETX.
inline Bytes Frame(const std::string& text) { return Cat({B({0x05, 0x02}), B(text), B({0x03})}); }

// The terminal's side of an accepted command frame: any byte to ENQ, ACK.
inline const Bytes kAccept = B({0x06, 0x06});

class CommandTest : public MemTest {
protected:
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

static_assert(sizeof(CommandTest) == sizeof(MemTest), "a CommandTest member belongs in MemCaseState, so that Fresh() renews it");

}  // namespace vek::test
