// The five frames, byte for byte, with guard bytes around every caller area.
#include <chrono>
#include <cstring>
#include <thread>

#include "protocol/frames.h"
#include "support/guarded_area.h"
#include "support/mem_fixture.h"

namespace vek::test {
namespace {

using FramesTest = MemTest;

using Guarded = GuardedArea;

// Covers the two turns of a command: ENQ, then STX, text and ETX in one frame. Any byte in answer
// to ENQ lets the frame go out, even a NAK; after the frame, 0x06 is success and a NAK is a
// refusal that stores no error.
TEST_F(FramesTest, SendCommandBytes) {
    struct Case {
        const char* name;
        const char* text;
        // The terminal's answers in order, with -1 for a silence at that point.
        std::vector<int> answers;
        Bytes sent;
        int result, error;
    };
    const Case cases[] = {
        {"accepted", "RD", {0x06, 0x06}, B({0x05, 0x02, 'R', 'D', 0x03}), 1, 0},
        {"empty text", "", {0x06, 0x06}, B({0x05, 0x02, 0x03}), 1, 0},
        {"NAK to ENQ goes on", "CM", {0x15, 0x06}, B({0x05, 0x02, 'C', 'M', 0x03}), 1, 0},
        {"refused", "CM", {0x06, 0x15}, B({0x05, 0x02, 'C', 'M', 0x03}), 0, 0},
        {"silent at ENQ", "CM", {-1}, B({0x05}), 0, -4},
        {"silent after ETX", "CM", {0x06, -1}, B({0x05, 0x02, 'C', 'M', 0x03}), 0, -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online();
        for (int a : c.answers) a < 0 ? dev().Push_Silence() : dev().Push(static_cast<std::uint8_t>(a));
        EXPECT_EQ(Send_Command(c.text), c.result);
        EXPECT_EQ(Sent(), c.sent);
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
    }
}

// The online check comes before the ENQ, so an offline terminal sees no traffic at all.
TEST_F(FramesTest, SendCommandOfflineSendsNothing) {
    Open();
    VEK_Remot_Set_Debug_On();
    EXPECT_EQ(Send_Command("RD"), 0);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(log.texts, std::vector<std::string>{"Error Not Remote Online"});
    EXPECT_EQ(VEK_Get_Last_Error(), -7);
}

// How the device hands over a reply: a read per byte; what it has received
// at once (take_ready); what has arrived, for a call, within a text reply
// only (take_arrived).
struct ReplyMode {
    const char* name;
    bool ready;
    bool arrived;
};
constexpr ReplyMode kReplyModes[] = {
    {"a byte at a time", false, false},
    {"taken ahead", true, false},
    {"taken as it arrives", false, true},
};

TEST_F(FramesTest, ReadTextReply) {
    struct Case {
        const char* name;
        Bytes in;
        bool silence_at_end;
        std::string stored;
        int result;
    };
    const Case cases[] = {
        {"plain", Cat({B({0x02}), B("HELLO"), B({0x03})}), false, "HELLO", 1},
        {"noise before STX", Cat({B("xyz"), B({0x02}), B("OK"), B({0x03})}), false, "OK", 1},
        {"second STX restarts", Cat({B({0x02}), B("ABCDEF"), B({0x02}), B("GH"), B({0x03})}), false, "GH", 1},
        {"empty", B({0x02, 0x03}), false, "", 1},
        {"interrupted", Cat({B({0x02}), B("PART")}), true, "PART", 0},
        {"silent", Bytes{}, true, "", 0},
    };
    // Read a byte at a time from the device, and in runs from the bytes the
    // link took ahead; what follows the reply is left for the next read.
    for (const ReplyMode& mode : kReplyModes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
            Fresh();
            Online();
            dev().offers_ready = mode.ready;
            dev().offers_arrived = mode.arrived;
            dev().Push_Bytes(c.in.data(), c.in.size());
            if (c.silence_at_end) dev().Push_Silence();
            dev().Push('Q');
            Guarded g(256);
            EXPECT_EQ(Read_Text_Reply(g.text()), c.result);
            EXPECT_EQ(std::string(g.text()), c.stored);  // always terminated
            EXPECT_TRUE(g.Guards_Intact());
            EXPECT_EQ(Sent(), B({0x06}));  // ACK also after silence
            EXPECT_EQ(VEK_Get_Last_Error(), c.result == 1 ? 0 : -4);
            EXPECT_EQ(Read_Byte(), 'Q');
        }
    }
}

TEST_F(FramesTest, LongTextRepliesKeepTheirStartAndNeverWrap) {
    // 255 characters and the terminator just fill the 256-byte area, so 256 is the first length
    // that loses a character.
    for (std::size_t len : {255u, 256u, 300u, 1000u}) {
        SCOPED_TRACE(len);
        Fresh();
        Online();
        std::string text;
        // The letters run in a cycle of 26 to make a wrap visible: character 255 is 'V' (255 % 26
        // = 21), and written to the start of the area it would replace the 'A'.
        for (std::size_t i = 0; i < len; ++i) text.push_back(static_cast<char>('A' + i % 26));
        dev().Push(0x02);
        dev().Push(text);
        dev().Push(0x03);
        Guarded g(256);
        EXPECT_EQ(Read_Text_Reply(g.text()), 1);
        EXPECT_EQ(std::string(g.text()), text.substr(0, 255));
        EXPECT_EQ(g.area()[255], 0);
        EXPECT_TRUE(g.Guards_Intact());
        EXPECT_EQ(dev().Pending(), 0u);  // the rest was read and dropped
        EXPECT_EQ(Sent(), B({0x06}));
    }
}

TEST_F(FramesTest, EndlessTextReplyIsTreatedAsSilence) {
    for (const ReplyMode& mode : kReplyModes) {
        SCOPED_TRACE(mode.name);
        Fresh();
        Online();
        dev().offers_ready = mode.ready;
        dev().offers_arrived = mode.arrived;
        dev().Push(0x02);
        dev().Push(std::string(70000, 'Z'));
        Guarded g(256);
        EXPECT_EQ(Read_Text_Reply(g.text()), 0);
        EXPECT_EQ(VEK_Get_Last_Error(), -4);
        EXPECT_EQ(std::string(g.text()), std::string(255, 'Z'));
        EXPECT_TRUE(g.Guards_Intact());
        EXPECT_EQ(Sent(), B({0x06}));
        // The reply was given up at the byte past 64 KiB; the rest is unread.
        std::size_t left = 0;
        while (Read_Byte() == 'Z') ++left;
        EXPECT_EQ(left, 70001u - (64u * 1024u + 1u));
    }
}

// A terminal that answers each read with one more byte after a short
// pause, well within the wait time, and ends its reply with ETX after
// `ends_after_ms` (never, when negative: it falls silent after 8 s).
class TricklingReply : public mem::Peer {
public:
    explicit TricklingReply(long ends_after_ms) : ends_after_ms_(ends_after_ms) {}
    void On_Host_Bytes(const std::uint8_t*, std::size_t, mem::MemoryDevice&) override {}
    void On_Host_Read(mem::MemoryDevice& dev) override {
        if (dev.Pending() > 0 || done_) return;
        if (!started_) {
            started_ = true;
            start_ = std::chrono::steady_clock::now();
            dev.Push(0x02);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
        if (ends_after_ms_ >= 0 && ms >= ends_after_ms_) {
            dev.Push(0x03);
            done_ = true;
        } else if (ms < 8000) {
            dev.Push('Z');
        }
    }

private:
    long ends_after_ms_;
    bool started_ = false;
    bool done_ = false;
    std::chrono::steady_clock::time_point start_;
};

// A reply that keeps trickling is given up 256 wait times after its STX
// (a wait time of 10 ms: 2560 ms), as silence; one that ends in time, or
// any with wait time 0 (no limit), is read whole.
TEST_F(FramesTest, TricklingTextReplyEndsAtItsTimeBound) {
    struct Case {
        const char* name;
        std::uint32_t wait_time;
        long ends_after_ms;  // negative: never
        int result;
        long min_ms, max_ms;
    };
    const Case cases[] = {
        {"never ends", 10, -1, 0, 2550, 6000},
        {"ends in time", 10, 600, 1, 600, 2550},
        {"wait time 0: no bound", 0, 300, 1, 300, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online();
        ASSERT_EQ(VEK_Wait_Time(c.wait_time), 1);
        TricklingReply peer(c.ends_after_ms);
        dev().Set_Peer(&peer);
        Guarded g(256);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(Read_Text_Reply(g.text()), c.result);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        dev().Set_Peer(nullptr);
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LT(ms, c.max_ms);
        EXPECT_EQ(VEK_Get_Last_Error(), c.result == 1 ? 0 : -4);
        EXPECT_EQ(std::string(g.text()).find_first_not_of('Z'), std::string::npos);
        EXPECT_TRUE(g.Guards_Intact());
        EXPECT_EQ(Sent(), B({0x06}));
    }
}

// The block is a length byte, the payload and the low byte of the payload's sum, with the length
// left out of the sum. 0x30 to 0x40 add up to 0x3B8, sent as 0xB8. On a 7-bit line the checksum is
// cut to 7 bits, so 0x185 gives 0x85 or 0x05.
TEST_F(FramesTest, SendCountedBlockBytesAndChecksums) {
    Bytes payload17(17);
    for (int i = 0; i < 17; ++i) payload17[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x30 + i);
    Bytes to_0x185 = B({0xFF, 0x86});  // sums to 0x185
    struct Case {
        const char* name;
        int data_bits;
        Bytes payload;
        int answer;
        Bytes sent;
        int result;
    };
    const Case cases[] = {
        {"17 bytes", 8, payload17, 0x06, Cat({B({0x11}), payload17, B({0xB8})}), 1},
        {"8-bit sum", 8, to_0x185, 0x06, Cat({B({0x02}), to_0x185, B({0x85})}), 1},
        {"7-bit sum", 7, to_0x185, 0x06, Cat({B({0x02}), to_0x185, B({0x05})}), 1},
        {"empty", 8, Bytes{}, 0x06, B({0x00, 0x00}), 1},
        {"refused", 8, B({1}), 0x15, B({0x01, 0x01, 0x01}), 0},
        {"silent", 8, B({1}), -1, B({0x01, 0x01, 0x01}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        ASSERT_EQ(VEK_Remot_Set_Comm("mem:a", 9600, c.data_bits, 0, 0), 1);
        VEK_Remot_Open_Comm();
        c.answer < 0 ? dev().Push_Silence() : dev().Push(static_cast<std::uint8_t>(c.answer));
        // Drops what was written before the call, so that the comparison sees the block alone.
        dev().Clear_Written();
        EXPECT_EQ(Send_Counted_Block(c.payload.data(), c.payload.size()), c.result);
        EXPECT_EQ(Sent(), c.sent);
    }
}

TEST_F(FramesTest, ReadCountedBlock) {
    struct Case {
        const char* name;
        int data_bits;
        Bytes in;
        bool silence_at_end;
        Bytes after_silence;
        bool ahead;  // the device hands over what it has received at once
        int result;
        std::string stored;
    };
    const Case cases[] = {
        {"good", 8, B({3, 'a', 'b', 'c', 0x26}), false, {}, false, 1, "abc"},
        {"empty", 8, B({0, 0}), false, {}, false, 1, ""},
        {"wrong checksum", 8, B({3, 'a', 'b', 'c', 0x27}), false, {}, false, 0, "abc"},
        {"7-bit accepted", 7, B({2, 0xFF, 0x86, 0x05}), false, {}, false, 1, "\xFF\x86"},
        {"7-bit wants low bits", 7, B({2, 0xFF, 0x86, 0x85}), false, {}, false, 0, "\xFF\x86"},
        {"8-bit wants full sum", 8, B({2, 0xFF, 0x86, 0x05}), false, {}, false, 0, "\xFF\x86"},
        {"silent", 8, Bytes{}, true, {}, false, 0, ""},
        {"silent at checksum", 8, B({1, 'x'}), true, {}, false, 0, "x"},
        // Two payload bytes lost, and a checksum byte that happens to match
        // what did arrive: still a failure. The positions never reached keep
        // what they held; the terminator stands after the announced length.
        {"short payload", 8, B({4, 'a', 'b'}), true, B({0xC3}), true, 0, "ab\xA5\xA5"},
        // The payload read ends at the stall and the byte after it is taken
        // as the checksum: 'A', the sum of "A" and two zero bytes.
        {"short payload, checksum read after the stall", 8, B({3, 'A'}), true, B({'A'}), true, 0, "A\xA5\xA5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        ASSERT_EQ(VEK_Remot_Set_Comm("mem:a", 9600, c.data_bits, 0, 0), 1);
        VEK_Remot_Open_Comm();
        dev().offers_ready = c.ahead;
        // Never asked within a block: taking part of its count early would
        // change the time-outs of the read for the rest.
        dev().offers_arrived = true;
        dev().Push_Bytes(c.in.data(), c.in.size());
        if (c.silence_at_end) dev().Push_Silence();
        dev().Push_Bytes(c.after_silence.data(), c.after_silence.size());
        dev().Clear_Written();
        Guarded g(256);
        g.area()[0] = 0;  // stays so when nothing arrives
        EXPECT_EQ(Read_Counted_Block(g.area()), c.result);
        EXPECT_EQ(std::string(g.text()), c.stored);
        EXPECT_TRUE(g.Guards_Intact());
        EXPECT_TRUE(Sent().empty());  // the caller answers the block
        EXPECT_EQ(dev().Pending(), 0u) << "every byte the terminal sent was read";
        for (const mem::Event& e : dev().Events()) EXPECT_NE(e.kind, mem::EventKind::Arrived);
    }
}

// The block announces 255 bytes for an area of 40. The surplus is read and added to the checksum
// (255 * 1 = 0xFF) but not stored, and the length handed back is the announced one, so callers
// must not use it as the number of stored bytes.
TEST_F(FramesTest, CountedBlockNeverWritesBeyondASmallArea) {
    Online();
    Bytes in = {255};
    for (int i = 0; i < 255; ++i) in.push_back(0x01);
    in.push_back(0xFF);
    dev().Push_Bytes(in.data(), in.size());
    Guarded g(40);
    std::size_t len = 0;
    EXPECT_EQ(Read_Counted_Block(g.area(), 40, &len), 1);
    EXPECT_EQ(len, 255u);
    EXPECT_TRUE(g.Guards_Intact());
    // The last position holds payload, not a zero byte: a block that fills the area is not
    // terminated.
    EXPECT_EQ(g.area()[39], 0x01);
}

// The terminal asks for the block with a byte, here 0x41, and then answers it. A NAK makes the
// host send ENQ and wait for the next such byte before it repeats the block; any other answer but
// ACK ends the attempt at once.
TEST_F(FramesTest, SendBlockRetry) {
    const Bytes payload = B({0x90, 0x90});  // full sum 0x20, sent as is also on 7 bits
    const Bytes block = Cat({B({0x02}), payload, B({0x20})});
    struct Case {
        const char* name;
        int naks;         // NAKs before the final answer
        int final_answer; // -1: none (ten NAKs), -2: silence
        int result;
    };
    const Case cases[] = {{"ACK at once", 0, 0x06, 1},  {"nine NAKs then ACK", 9, 0x06, 1},
                          {"ten NAKs", 10, -1, 0},      {"other answer", 0, 0x05, 0},
                          {"NAK then other", 1, 0x41, 0}, {"silent answer", 0, -2, 0}};
    for (int bits : {8, 7}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " bits " + std::to_string(bits));
            Fresh();
            ASSERT_EQ(VEK_Remot_Set_Comm("mem:a", 9600, bits, 0, 0), 1);
            VEK_Remot_Open_Comm();
            // Each NAK comes as a pair with the byte that asks for the block, since the host waits
            // for that byte before every send.
            for (int i = 0; i < c.naks; ++i) dev().Push({0x41, 0x15});
            if (c.final_answer >= 0) dev().Push({0x41, static_cast<std::uint8_t>(c.final_answer)});
            if (c.final_answer == -2) {
                dev().Push(0x41);
                dev().Push_Silence();
            }
            dev().Clear_Written();
            EXPECT_EQ(Send_Block_Retry(payload.data(), payload.size()), c.result);
            Bytes expected;
            // Nine NAKs and an ACK make 10 sends, and so do ten NAKs, so 10 is the limit in both
            // cases.
            const int sends = c.naks + (c.final_answer == -1 ? 0 : 1);
            for (int i = 0; i < sends; ++i) {
                // ENQ introduces a repeat, never the first send.
                if (i > 0) expected.push_back(0x05);
                expected.insert(expected.end(), block.begin(), block.end());
            }
            // After the tenth NAK the host sends 0x13 in place of another ENQ.
            if (c.final_answer == -1) expected.push_back(0x13);
            EXPECT_EQ(Sent(), expected);
            // Running out of attempts is a refusal and stores no error; only the silence gives -4.
            EXPECT_EQ(VEK_Get_Last_Error(), c.final_answer == -2 ? -4 : 0);
        }
    }
}

// The retrying sender keeps the full 8-bit sum on a 7-bit line too (the
// line drops the top bit itself), unlike Send_Counted_Block.
TEST_F(FramesTest, SendBlockRetryChecksumIsTheFullSum) {
    const Bytes payload = B({0xFF, 0x86});  // sums to 0x185
    for (const int bits : {8, 7}) {
        SCOPED_TRACE(bits);
        Fresh();
        ASSERT_EQ(VEK_Remot_Set_Comm("mem:a", 9600, bits, 0, 0), 1);
        VEK_Remot_Open_Comm();
        dev().Push({0x41, 0x06});
        dev().Clear_Written();
        EXPECT_EQ(Send_Block_Retry(payload.data(), payload.size()), 1);
        EXPECT_EQ(Sent(), B({0x02, 0xFF, 0x86, 0x85}));
    }
}

// Nothing is queued, so the wait for the terminal's first byte times out. The block may not go out
// unasked.
TEST_F(FramesTest, SendBlockRetryWithoutPromptSendsNothing) {
    Online();
    const std::uint8_t b = 1;
    EXPECT_EQ(Send_Block_Retry(&b, 1), 0);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(VEK_Get_Last_Error(), -4);
}

// The frame must reach the device in one write, not byte by byte.
TEST_F(FramesTest, FrameIsOneWritePerTurn) {
    Online();
    dev().Push({0x06, 0x06});
    ASSERT_EQ(Send_Command("RX"), 1);
    std::vector<Bytes> writes;
    for (const auto& e : dev().Events()) {
        if (e.kind == mem::EventKind::Write) writes.push_back(e.bytes);
    }
    // Keeps the index below from wrapping round when fewer than two writes were recorded. Only the
    // last two are compared, because going online may have written bytes of its own.
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[writes.size() - 2], B({0x05}));
    EXPECT_EQ(writes.back(), B({0x02, 'R', 'X', 0x03}));
}

}  // namespace
}  // namespace vek::test
