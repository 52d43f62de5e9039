// The link's look-ahead: bytes the device has already received are taken in
// one call after a read and handed to the following reads from memory. The
// memory device hands over what lies before the next silence marker.
#include <cstring>
#include <functional>
#include <utility>

#include "protocol/frames.h"
#include "support/mem_fixture.h"

namespace vek::test {
namespace {

struct TraceLog {
    std::vector<std::pair<int, Bytes>> entries;
    std::vector<std::uint64_t> stamps;
    static void VEK_CALL On_Trace(void* ctx, int dir, const unsigned char* b, size_t n, uint64_t t) {
        auto* self = static_cast<TraceLog*>(ctx);
        self->entries.emplace_back(dir, Bytes(b, b + n));
        self->stamps.push_back(t);
    }
};

class InputAheadTest : public MemTest {
protected:
    void Open_Ahead() {
        Open();
        dev().offers_ready = true;
    }
    // The device reads (and time-outs) since event `from`: none means the
    // reads in between were served from the look-ahead.
    std::size_t Device_Reads_Since(std::size_t from) {
        std::size_t n = 0;
        for (std::size_t i = from; i < dev().Events().size(); ++i) {
            const mem::EventKind k = dev().Events()[i].kind;
            n += k == mem::EventKind::Read || k == mem::EventKind::Timeout ? 1 : 0;
        }
        return n;
    }
};

TEST_F(InputAheadTest, BytesAheadComeInOrderTracedOnceWhenTaken) {
    TraceLog trace;
    VEK_Set_Trace_Handler(&TraceLog::On_Trace, &trace);
    Open_Ahead();
    dev().Push({'A', 'B', 'C'});
    dev().Push_Silence();
    dev().Push('D');
    EXPECT_EQ(Read_Byte(), 'A');
    const std::size_t after_first = dev().Events().size();
    Send_Byte('x');  // goes out before the next read, even one served from memory
    EXPECT_EQ(Read_Byte(), 'B');
    EXPECT_EQ(Sent(), B({'x'}));
    EXPECT_EQ(Read_Byte(), 'C');
    EXPECT_EQ(Device_Reads_Since(after_first), 0u);
    // Only now does the device see a read again, and the silence holds.
    EXPECT_EQ(Read_Byte(), 0);
    EXPECT_TRUE(Timed_Out());
    EXPECT_EQ(VEK_Get_Last_Error(), -4);
    EXPECT_EQ(Read_Byte(), 'D');
    EXPECT_FALSE(Timed_Out());
    // B and C had arrived before x went out: the trace tells it so, each
    // byte once, in order.
    const std::vector<std::pair<int, Bytes>> expected = {{VEK_TRACE_IN, B({'A'})},
                                                         {VEK_TRACE_IN, B({'B', 'C'})},
                                                         {VEK_TRACE_OUT, B({'x'})},
                                                         {VEK_TRACE_IN, B({'D'})}};
    EXPECT_EQ(trace.entries, expected);
    for (std::size_t i = 1; i < trace.stamps.size(); ++i) EXPECT_LE(trace.stamps[i - 1], trace.stamps[i]);
}

// A byte already here is returned at once, whatever the time-outs; only the
// part of a read that is missing waits (and may time out).
TEST_F(InputAheadTest, ByteAheadOutlastsWaitsAndTimeOuts) {
    Open_Ahead();
    dev().Push({'A', 'B', 'C'});
    dev().Push_Silence();
    dev().Push({'D', 'E'});
    EXPECT_EQ(Read_Byte(), 'A');
    Delay_Ms(50);
    const std::size_t from = dev().Events().size();
    EXPECT_EQ(Read_Byte_Bounded(5), 'B');
    EXPECT_EQ(Device_Reads_Since(from), 0u);
    // One byte ahead, three asked for: the device read for the rest meets
    // the silence, and the read is short, not timed out.
    std::uint8_t area[4];
    std::memset(area, 0xEE, sizeof area);
    std::size_t got = 0;
    EXPECT_EQ(Read_Bytes(area, 3, &got), 1);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(Bytes(area, area + 4), B({'C', 0xEE, 0xEE, 0}));
    EXPECT_FALSE(Timed_Out());
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    EXPECT_EQ(Read_Bytes(area, 2, &got), 1);
    EXPECT_EQ(Bytes(area, area + 2), B({'D', 'E'}));
}

// A read whose first bytes come from the look-ahead and whose rest stalls
// waits the interval from them, as if they had just arrived, not the total
// counted for the missing bytes. waited_ms: how long the device read for
// the rest waits at the stall.
TEST_F(InputAheadTest, StallAfterBytesTakenAheadWaitsTheInterval) {
    struct Case {
        const char* name;
        std::uint32_t wait_time;
        std::size_t ahead, asked;
        std::uint64_t waited_ms;
    };
    const Case cases[] = {
        {"wait 200, 4 of 100 ahead: the interval", 200, 4, 100, 200},
        {"wait 200, none ahead: the total for 100", 200, 0, 100, 1190},
        {"wait 5, 4 of 10 ahead: the interval", 5, 4, 10, 5},
        {"wait 1000, 200 of 255 ahead: the interval", 1000, 200, 255, 1000},
        {"wait 0, 4 of 100 ahead: still no limit", 0, 4, 100, mem::kWaitsForever},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Open_Ahead();
        ASSERT_EQ(VEK_Wait_Time(c.wait_time), 1);
        dev().Push('L');
        for (std::size_t i = 0; i < c.ahead; ++i) dev().Push('a');
        dev().Push_Silence();
        EXPECT_EQ(Read_Byte(), 'L');
        std::uint8_t area[256];
        std::size_t got = 0;
        EXPECT_EQ(Read_Bytes(area, c.asked, &got), c.ahead > 0 ? 1 : 0);
        EXPECT_EQ(got, c.ahead);
        ASSERT_EQ(dev().Events().back().kind, mem::EventKind::Timeout);
        EXPECT_EQ(dev().Events().back().waited_ms, c.waited_ms);
    }
}

// Bytes left ahead when an exchange ends go with every drop of the input
// (drain, close, reopen, a reset of the library): the next read gets what
// the terminal sends after it.
TEST_F(InputAheadTest, EveryInputDropTakesTheBytesAhead) {
    struct Case {
        const char* name;
        std::function<void()> drop;
    };
    const Case cases[] = {
        {"drain", [] { Drain_Input(20); }},
        {"close and open", [] {
             VEK_Remot_Close_Comm();
             VEK_Remot_Open_Comm();
         }},
        {"reset", [this] {
             Reset_Library();
             mem::Install();  // the device keeps its state; the library starts afresh
             Open();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Open_Ahead();
        dev().Push({'A', 'B', 'C'});
        EXPECT_EQ(Read_Byte(), 'A');
        EXPECT_EQ(dev().Pending(), 0u);  // B and C are ahead in the link
        c.drop();
        ASSERT_TRUE(Port_Configured());
        dev().Push('Z');
        EXPECT_EQ(Read_Byte(), 'Z');
        EXPECT_EQ(Read_Byte(), 0);
        EXPECT_TRUE(Timed_Out());
    }
}

// A parity error is reported with the byte that carried it, not with the
// read that took it ahead.
// A device that takes what has arrived only for a call of its own (the
// Windows driver keeps the bytes): a text reply costs a read of its first
// byte and one call for what has come after it, instead of a read per
// byte; the stop byte ends the run without a call, and what the call
// took past the reply's end is the next read's.
TEST_F(InputAheadTest, TextReplyTakesWhatHasArrivedInOneCall) {
    struct Case {
        const char* name;
        Bytes in;
        std::string stored;
        std::vector<std::pair<mem::EventKind, Bytes>> reads;  // the device's reads and takes
        std::size_t left;                                     // bytes never taken from the device
    };
    using K = mem::EventKind;
    const Case cases[] = {
        {"whole reply", B({0x02, '1', '2', ':', '3', '4', 0x03}), "12:34",
         {{K::Read, B({0x02})}, {K::Arrived, B({'1', '2', ':', '3', '4', 0x03})}}, 0},
        {"empty reply", B({0x02, 0x03}), "", {{K::Read, B({0x02})}, {K::Arrived, B({0x03})}}, 0},
        // Noise first: the run stops at nothing, the whole reply comes in the take.
        {"noise before it", B({'z', 0x02, 'O', 'K', 0x03}), "OK",
         {{K::Read, B({'z'})}, {K::Arrived, B({0x02, 'O', 'K', 0x03})}}, 0},
        // An ETX first ends the reply: nothing is taken after it.
        {"stop byte first", B({0x03, 'Q', 'R'}), "", {{K::Read, B({0x03})}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Open();
        dev().offers_arrived = true;
        dev().Push_Bytes(c.in.data(), c.in.size());
        const std::size_t from = dev().Events().size();
        char text[64];
        EXPECT_EQ(Read_Text_Reply(text, sizeof text), 1);
        EXPECT_EQ(std::string(text), c.stored);
        std::vector<std::pair<mem::EventKind, Bytes>> reads;
        for (std::size_t i = from; i < dev().Events().size(); ++i) {
            const mem::Event& e = dev().Events()[i];
            if (e.kind != K::Write) reads.emplace_back(e.kind, e.bytes);
        }
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(dev().Pending(), c.left);
    }
    // Bytes past the reply's end that the take found are not lost: the next
    // read gets them, from memory.
    Fresh();
    Open();
    dev().offers_arrived = true;
    dev().Push({0x02, 'A', 0x03, 'Z'});
    char text[8];
    EXPECT_EQ(Read_Text_Reply(text, sizeof text), 1);
    EXPECT_STREQ(text, "A");
    const std::size_t from = dev().Events().size();
    EXPECT_EQ(Read_Byte(), 'Z');
    EXPECT_EQ(Device_Reads_Since(from), 0u);
}

TEST_F(InputAheadTest, ParityErrorComesWithItsOwnByte) {
    Open_Ahead();
    dev().Push('A');
    dev().Push_Parity_Error('B');
    dev().Push('C');
    EXPECT_EQ(Read_Byte(), 'A');
    EXPECT_FALSE(Parity_Error_Pending());
    EXPECT_EQ(Read_Byte(), 'B');
    EXPECT_TRUE(Parity_Error_Pending());
    Clear_Parity_Error();
    EXPECT_EQ(Read_Byte(), 'C');
    EXPECT_FALSE(Parity_Error_Pending());
    // In a block read too: the flag is up once the marked byte is handed out.
    dev().Push({'1', '2'});
    dev().Push_Parity_Error('3');
    dev().Push('4');
    EXPECT_EQ(Read_Byte(), '1');
    std::uint8_t area[4];
    std::size_t got = 0;
    EXPECT_EQ(Read_Bytes(area, 1, &got), 1);
    EXPECT_FALSE(Parity_Error_Pending());
    EXPECT_EQ(Read_Bytes(area, 2, &got), 1);
    EXPECT_EQ(Bytes(area, area + got), B({'3', '4'}));
    EXPECT_TRUE(Parity_Error_Pending());
}

}  // namespace
}  // namespace vek::test
