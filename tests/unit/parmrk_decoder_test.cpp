// Parity marks split across reads must decode as if read at once.
#include <gtest/gtest.h>

#include <vector>

#include "device/posix/parmrk_decoder.h"

namespace vek::dev {
namespace {

TEST(ParmrkDecoder, MarksSurviveEveryReadBoundary) {
    // 'a', 0xFF literal, 'b' with a parity error, 0x00 literal, 0xFF 'c' (not a driver mark)
    const std::vector<std::uint8_t> raw = {'a', 0xFF, 0xFF, 0xFF, 0x00, 'b', 0x00, 0xFF, 'c'};
    const std::vector<std::uint8_t> want = {'a', 0xFF, 'b', 0x00, 0xFF, 'c'};
    for (std::size_t split = 0; split <= raw.size(); ++split) {
        for (std::size_t split2 = split; split2 <= raw.size(); ++split2) {
            ParmrkDecoder d;
            std::vector<std::uint8_t> out(2 * raw.size());
            std::size_t k = d.Decode(raw.data(), split, out.data());
            k += d.Decode(raw.data() + split, split2 - split, out.data() + k);
            k += d.Decode(raw.data() + split2, raw.size() - split2, out.data() + k);
            out.resize(k);
            EXPECT_EQ(out, want) << split << "," << split2;
            EXPECT_TRUE(d.Take_Errors());
            EXPECT_FALSE(d.Take_Errors());
        }
    }
}

TEST(ParmrkDecoder, PlainBytesRaiseNoError) {
    ParmrkDecoder d;
    const std::uint8_t raw[] = {0x00, 0x7F, 0xFE, 0xFF, 0xFF};
    std::uint8_t out[10];
    EXPECT_EQ(d.Decode(raw, 5, out), 4u);
    EXPECT_FALSE(d.Take_Errors());
}

TEST(ParmrkDecoder, AStrayMarkNeverYieldsTwoBytesAtOnce) {
    ParmrkDecoder d;
    std::uint8_t b = 0;
    EXPECT_FALSE(d.Feed(0xFF, &b));
    ASSERT_TRUE(d.Feed('x', &b));  // 0xFF 'x': both are data, one at a time
    EXPECT_EQ(b, 0xFF);
    ASSERT_TRUE(d.Has_Pending());
    EXPECT_EQ(d.Take_Pending(), 'x');
    EXPECT_FALSE(d.Has_Pending());
    EXPECT_FALSE(d.Take_Errors());
}

}  // namespace
}  // namespace vek::dev
