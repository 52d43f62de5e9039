#include "terminal/barcode_settings.h"

#include <cstring>

#include "context/context.h"
#include "protocol/frames.h"
#include "protocol/queries.h"

namespace vek {

// A part of each link's context (listed in context/parts.h).
struct SettingsForm {
    int form = kFormUnknown;
};

namespace {

int& Form() { return Part<SettingsForm>().form; }

// The terminal's choice of form shows in the first byte alone: 0x30..0x3F
// can only start a nibble-form block.
bool Is_Nibble_Form(std::uint8_t first) { return (first & 0xF0u) == 0x30u; }

}  // namespace

int Barcode_Form() { return Form(); }

int Read_Barcode_Settings(std::uint8_t* out) {
    // Any announced length fits, and bytes the block does not carry read as
    // zero: a short block gives zero bits, a long one is cut to its form.
    std::uint8_t work[kReplyArea];
    if (Query_Block("RC", work) == 0) return 0;
    if (Is_Nibble_Form(work[0])) {
        // Only the low four bits of each character carry data.
        for (std::size_t i = 0; i < kSettingsSize; ++i) {
            out[i] = static_cast<std::uint8_t>(((work[2 * i] & 0x0Fu) << 4) | (work[2 * i + 1] & 0x0Fu));
        }
        Form() = kFormNibble;
    } else {
        std::memcpy(out, work, kSettingsSize);
        Form() = kFormRaw;
    }
    return 1;
}

int Write_Barcode_Settings(const std::uint8_t* block) {
    std::uint8_t current[kSettingsSize];
    if (Read_Barcode_Settings(current) == 0) return 0;
    std::uint8_t payload[kNibbleSize] = {};
    std::size_t n = kSettingsSize;
    if (Form() == kFormNibble) {
        for (std::size_t i = 0; i < kSettingsSize; ++i) {
            payload[2 * i] = static_cast<std::uint8_t>(0x30u + (block[i] >> 4));
            payload[2 * i + 1] = static_cast<std::uint8_t>(0x30u + (block[i] & 0x0Fu));
        }
        n = kNibbleSize;
    } else {
        std::memcpy(payload, block, kSettingsSize);
    }
    if (Send_Command("BF") == 0) return 0;
    return Send_Counted_Block(payload, n);
}

}  // namespace vek
