// The terminal behind the library's in-memory device.
#include <gtest/gtest.h>

#include "device/device.h"
#include "memory_peer.h"
#include "sim_test_util.h"

using namespace simtest;
using vek::mem::MemoryDevice;
using vek::sim::MemoryPeer;
using vek::sim::Terminal;

namespace {

// Does a single read of up to 300 bytes. A read that succeeds with zero bytes is how the device
// reports a timeout, which is what silence returns.
B Read_All(MemoryDevice& dev, bool* silence = nullptr) {
    B out(300);
    std::size_t got = 0;
    EXPECT_TRUE(dev.Read(out.data(), out.size(), &got));
    if (silence) *silence = got == 0;
    out.resize(got);
    return out;
}

// A failed ASSERT leaves only this helper, not the calling test.
void Write(MemoryDevice& dev, const B& b) { ASSERT_TRUE(dev.Write(b.data(), b.size())); }

}  // namespace

TEST(MemoryPeer, AnswersWhatTheHostWrites) {
    MemoryDevice dev;
    MemoryPeer peer{Terminal()};
    dev.Set_Peer(&peer);
    Write(dev, {ctl::ENQ, 'U', 'T'});
    EXPECT_EQ(Read_All(dev), (B{ctl::ACK, ctl::BEL, ctl::ACK}));
    Write(dev, Frame("RT"));
    EXPECT_EQ(Read_All(dev), Cat({{ctl::ACK, ctl::ACK}, Text_Reply("00:00:00")}));
    EXPECT_TRUE(peer.Term().Online());
}

TEST(MemoryPeer, FaultsBecomeSilenceParityAndAFailedLine) {
    MemoryDevice dev;
    MemoryPeer peer{Terminal({}, {}, Plan({"slow@online:enq", "parity@online:u", "hangup@online:t"}))};
    dev.Set_Peer(&peer);
    // The handshake goes out one byte at a time so that each fault can be seen in its own read.
    Write(dev, {ctl::ENQ});
    bool silence = false;
    EXPECT_EQ(Read_All(dev, &silence), B{});
    EXPECT_TRUE(silence);  // the host's read times out ...
    EXPECT_EQ(Read_All(dev), B{ctl::ACK});  // ... and the late answer waits behind it
    Write(dev, {'U'});
    EXPECT_EQ(Read_All(dev), B{ctl::BEL});
    // The byte with bad parity is still delivered; only the error flag tells the host about it.
    EXPECT_TRUE(dev.Take_Errors() & vek::dev::ERR_RX_PARITY);
    Write(dev, {'T'});
    std::uint8_t b = 0;
    std::size_t got = 0;
    // A hung-up line makes the read itself fail, unlike the slow answer above, where the read
    // succeeded with no bytes.
    EXPECT_FALSE(dev.Read(&b, 1, &got));
}
