#include "commands/amble.h"

#include <cstdint>
#include <cstring>

#include "commands/text_length.h"
#include "protocol/frames.h"
#include "protocol/queries.h"

namespace vek {
namespace {

constexpr std::size_t kFirstLengthAt = 0;
constexpr std::size_t kSecondLengthAt = 1 + kFirstAmbleMax;

std::size_t Capped(std::uint8_t length, std::size_t max) { return length < max ? length : max; }

}  // namespace

int Get_Amble(char* first, char* second) {
    // Room for any announced length; a block shorter than 23 bytes leaves
    // its missing bytes zero.
    std::uint8_t work[kReplyArea];
    if (Query_Block("RP", work) == 0) return 0;
    // A length byte beyond its field would reach into the next one.
    std::memcpy(first, work + kFirstLengthAt + 1, Capped(work[kFirstLengthAt], kFirstAmbleMax));
    std::memcpy(second, work + kSecondLengthAt + 1, Capped(work[kSecondLengthAt], kSecondAmbleMax));
    return 1;
}

int Put_Amble(const char* first, const char* second) {
    const std::size_t first_len = Bounded_Length(first, kFirstAmbleMax);
    const std::size_t second_len = Bounded_Length(second, kSecondAmbleMax);
    if (first_len > kFirstAmbleMax || second_len > kSecondAmbleMax) return 0;
    std::uint8_t block[kAmbleBlockSize] = {};
    block[kFirstLengthAt] = static_cast<std::uint8_t>(first_len);
    std::memcpy(block + kFirstLengthAt + 1, first, first_len);
    block[kSecondLengthAt] = static_cast<std::uint8_t>(second_len);
    std::memcpy(block + kSecondLengthAt + 1, second, second_len);
    if (Send_Command("BP") == 0) return 0;
    return Send_Counted_Block(block, sizeof block);
}

}  // namespace vek
