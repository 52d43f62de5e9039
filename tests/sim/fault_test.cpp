// Fault rules: parsing, where and when they fire, and the exact bytes
// that go out instead of the terminal's normal answer.
#include <gtest/gtest.h>

#include "fault.h"
#include "sim_test_util.h"
#include "terminal.h"

using namespace simtest;
using vek::sim::Action;
using vek::sim::Actions;
using vek::sim::Terminal;
using vek::sim::TerminalState;

namespace {

// File 2 holds two records of three fields, so a CU2 transfer has "abcd" as its first field block.
// The field tests rely on that four-byte text for their byte counts.
TerminalState Letters() {
    TerminalState s;
    s.files[2].field_count = 3;
    s.files[2].records = {{"abcd", "b", "c"}, {"d", "e", "f"}};
    return s;
}

}  // namespace

// Each bad rule gets a fresh plan, so a half-parsed rule left behind would show up in the rules
// list. Parsing has to fail, give a reason and add nothing.
TEST(FaultParse, RejectsMalformedRules) {
    // The list covers unknown actions and places, missing or unwanted arguments, and bad numbers:
    // 1FF does not fit one byte, occurrences count from 1, and a range may not run backwards as in
    // 3-1. "hold" takes no place at all.
    for (const char* bad : {"", "explode@online", "silent", "silent@", "silent@nowhere", "silent@online:x", "silent@online:1",
                            "silent@online#0", "silent@online#", "silent@online#2x", "nak=3@command",
                            "wrongbyte=1FF@online", "slow=abc@command", "hold@online", "hold=x",
                            "silent@command:", "silent@terminate:1", "parity=-1@field", "nak@block#3-1",
                            "nak@block#0-2", "nak@block#1-", "nak@block:CF1.x", "nak@prompt:.3", "silent@closing#-2"}) {
        SCOPED_TRACE(bad);
        vek::sim::FaultPlan plan;
        std::string err;
        EXPECT_FALSE(vek::sim::Parse_Fault(bad, plan, &err));
        EXPECT_FALSE(err.empty());
        EXPECT_TRUE(plan.rules.empty());
    }
    vek::sim::FaultPlan plan;
    std::string err;
    // One rule with every part: action, hex argument, place, key and occurrence. The "#3+" must
    // come out as from = 3 with repeat set.
    ASSERT_TRUE(vek::sim::Parse_Fault("wrongbyte=0x41@online:enq#3+", plan, &err)) << err;
    ASSERT_EQ(plan.rules.size(), 1u);
    EXPECT_EQ(plan.rules[0].arg, 0x41u);
    EXPECT_EQ(plan.rules[0].key, "enq");
    EXPECT_EQ(plan.rules[0].from, 3u);
    EXPECT_TRUE(plan.rules[0].repeat);
}

// A healthy handshake answers ENQ, U, T with ACK, BEL, ACK, and each rule alters one of these
// steps or, with "#*", all three. The wrongbyte argument is read as hex, so 15 sends 0x15; without
// one, 0x3F goes out.
TEST(Faults, HandshakeAnswers) {
    const B hs{ctl::ENQ, 'U', 'T'};
    struct Case { const char* rule; B out; bool online; } cases[] = {
        {"silent@online", {ctl::BEL, ctl::ACK}, true},  // first step only
        {"silent@online:u", {ctl::ACK, ctl::ACK}, true},
        {"nak@online:enq", {ctl::NAK, ctl::BEL, ctl::ACK}, true},
        {"wrongbyte@online:u", {ctl::ACK, 0x3F, ctl::ACK}, true},
        {"wrongbyte=15@online:t", {ctl::ACK, ctl::BEL, 0x15}, true},
        {"silent@online#*", {}, true},
        {"hangup@online:t", {ctl::ACK, ctl::BEL}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        Terminal t({}, {}, Plan({c.rule}));
        EXPECT_EQ(Feed(t, hs), c.out);
        // The terminal goes on as if it had answered: faults change bytes.
        EXPECT_EQ(t.Online(), c.online);
    }
}

// Each entry in naks is one RD command in turn. A rule without "#" fires on the first match only,
// and the RT rule shows that commands with another key leave it unused.
TEST(Faults, OccurrenceSelectsWhichExchange) {
    struct Case { const char* rule; std::vector<bool> naks; } cases[] = {
        {"nak@command:RD", {true, false, false, false}},
        {"nak@command:RD#2", {false, true, false, false}},
        {"nak@command:RD#3+", {false, false, true, true}},
        {"nak@command:RD#*", {true, true, true, true}},
        {"nak@command:RD#2-3", {false, true, true, false}},
        {"nak@command:RT", {false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        Terminal t = Online({}, {}, Plan({c.rule}));
        for (bool nak : c.naks) {
            B out = Feed(t, Frame("RD"));
            if (nak) {
                // The first ACK answers the frame's opener, which a command rule leaves alone;
                // only the second byte becomes NAK.
                EXPECT_EQ(out, (B{ctl::ACK, ctl::NAK}));  // refused: no reply follows
            } else {
                EXPECT_EQ(out, Cat({{ctl::ACK, ctl::ACK}, Text_Reply("01-01-00")}));
                Feed(t, ctl::ACK);
            }
        }
    }
}

TEST(Faults, DownloadBlockKeysNameOneBlockOrACommandPrefix) {
    // Which of the 12 lines of form 1 a rule refuses (index 1 = first line).
    struct Case { const char* rule; std::vector<std::size_t> refused; } cases[] = {
        {"nak@block:CF1.1", {1}},
        {"nak@block:CF1.01", {1}},    // the same block
        {"nak@block:CF1.10", {10}},   // not 1 as a prefix
        {"nak@block:CF1#2", {1}},     // a prefix: every block of CF1, the 2nd one
        {"nak@block:CF2", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        Terminal t = Online({}, {}, Plan({c.rule}));
        B header(19, 0);
        // The digits "12" in the header announce the 12 lines that the loop below sends.
        header[9] = '1';
        header[10] = '2';
        ASSERT_EQ(Feed(t, Cat({Frame("CF1"), Counted(header)})).back(), Terminal::kPromptByte);
        std::vector<std::size_t> refused;
        for (std::size_t i = 1; i <= 12; ++i) {
            if (Feed(t, Counted(B(68, 'x')))[0] == ctl::NAK) {
                refused.push_back(i);
                // After a refusal, ENQ and the same line again must succeed, because the rule has
                // been used up. Without the resend the later lines would no longer match their
                // index.
                Feed(t, ctl::ENQ);
                ASSERT_EQ(Feed(t, Counted(B(68, 'x')))[0], ctl::ACK);
            }
        }
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(t.State().task.sections.size(), 1u);
    }
}

// Unlike the handshake, a faulted command has no effect even when the fault is silence or a wrong
// byte. The date stays at its default after CDxx, and CDyy then works because the rule fires once.
TEST(Faults, RefusedCommandIsNotCarriedOut) {
    for (const char* rule : {"nak@command:CD", "silent@command:CD", "wrongbyte@command"}) {
        SCOPED_TRACE(rule);
        Terminal t = Online({}, {}, Plan({rule}));
        Feed(t, Frame("CDxx"));
        EXPECT_EQ(t.State().date, "01-01-00");
        EXPECT_EQ(Feed(t, Frame("CDyy")), (B{ctl::ACK, ctl::ACK}));
        EXPECT_EQ(t.State().date, "yy");
    }
}

// The arguments count differently. truncate=3 keeps three payload bytes after the length byte,
// giving 4, a, b, c, while hangup=2 counts the length byte too and sends just 4, a.
TEST(Faults, FieldBlocks) {
    const B a = Counted("abcd");
    B bad = a;
    bad.back() = static_cast<std::uint8_t>(bad.back() + 1);
    struct Case { const char* rule; B first; } cases[] = {
        {"badsum@field:1", bad},
        {"truncate@field:1", {4, 'a', 'b'}},
        {"truncate=3@field:1", {4, 'a', 'b', 'c'}},
        {"truncate=0@field:1", {4}},
        {"silent@field:1", {}},
        {"nak@field:1", {ctl::NAK}},
        {"hangup=2@field:1", {4, 'a'}},
        {"badsum@field:2", a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        Terminal t = Online(Letters(), {}, Plan({c.rule}));
        Feed(t, Frame("CU2"));
        // The DATA2 block comes before the fields and is not counted, so "field:1" leaves it whole
        // and hits "abcd".
        EXPECT_EQ(Feed(t, ctl::ENQ), Counted("DATA2"));
        EXPECT_EQ(Feed(t, ctl::ACK), c.first);
        // A resend after the fault brings the good block, except on a dead line.
        B again = Feed(t, B{ctl::NAK, ctl::ENQ});
        // For "badsum@field:2" the resend also returns the first field, since NAK asks for the
        // same block again and the rule has not fired yet.
        if (std::string(c.rule).rfind("hangup", 0) == 0) EXPECT_EQ(again, B{});
        else EXPECT_EQ(again, a);
    }
}

// The raw actions are checked here because a hang-up is not a byte. The field:100 rule is never
// reached, so only the RX rule can end the line; after it, even a new handshake gets nothing.
TEST(Faults, HangUpEndsEverything) {
    Terminal t = Online(Letters(), {}, Plan({"hangup@field:100", "hangup@command:RX"}));
    Actions out = t.Feed(Frame("RX"));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], Action::Byte(ctl::ACK));
    EXPECT_EQ(out[1], Action::Hang_Up());
    EXPECT_TRUE(t.Feed(B{ctl::ENQ, 'U', 'T'}).empty());
}

TEST(Faults, SlowParityAndReplies) {
    Terminal t = Online({}, {}, Plan({"slow=1500@command:RT", "parity=1@reply:RD", "truncate=2@reply:RT"}));
    Actions out = t.Feed(Frame("RT"));
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], Action::Byte(ctl::ACK));
    EXPECT_EQ(out[1], Action::Delay(1500));
    EXPECT_EQ(out[2], Action::Byte(ctl::ACK));
    EXPECT_EQ(Bytes_Of(out), Cat({{ctl::ACK, ctl::ACK, ctl::STX}, Str("00")}));  // no ETX
    Feed(t, ctl::ACK);
    out = t.Feed(Frame("RD"));
    // Two ACKs come before a reply of STX, eight characters and ETX. The parity argument counts
    // from STX as 0, so parity=1 marks index 2 + 1 = 3, the first character.
    ASSERT_EQ(out.size(), 2u + 10u);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].parity_error, i == 3) << i;
}

TEST(Faults, BlockAnswersAndOpener) {
    B amble(23, 0);
    Terminal t = Online({}, {}, Plan({"nak@block:BP", "wrongbyte=41@opener#2"}));
    Feed(t, Frame("BP"));
    EXPECT_EQ(Feed(t, Counted(amble)), B{ctl::NAK});
    // Only the second command opener is altered, to hex 41 or 'A'; the handshake does not count as
    // an opener. The command itself is still accepted, and its block now passes because the nak
    // rule is spent.
    EXPECT_EQ(Feed(t, Frame("BP")), (B{'A', ctl::ACK}));
    EXPECT_EQ(Feed(t, Counted(amble)), B{ctl::ACK});
}

TEST(Faults, TerminateAnswer) {
    Terminal t = Online(Letters(), {}, Plan({"silent@terminate"}));
    Feed(t, Frame("CU2"));
    EXPECT_EQ(Feed(t, ctl::ESC), B{});
    EXPECT_TRUE(t.Online());
}

TEST(Faults, HoldPutsRecordsIntoAnEmptyTerminal) {
    Terminal held({}, {}, Plan({"hold"}));
    EXPECT_EQ(held.State().files[0].records.size(), 3u);
    Terminal five({}, {}, Plan({"hold=5"}));
    EXPECT_EQ(five.State().files[0].records.size(), 5u);
    // A terminal that already holds data keeps exactly that.
    TerminalState s;
    // The data sits in file 6 while hold fills file 0, so the check for an empty terminal must
    // look at all files.
    vek::sim::Fill_Sample(s.files[6], 1, 1);
    Terminal kept(s, {}, Plan({"hold"}));
    EXPECT_TRUE(kept.State().files[0].records.empty());
    // The download's clearing empties it as usual.
    Terminal t = Online({}, {}, Plan({"hold"}));
    Feed(t, Frame("CK0"));
    EXPECT_EQ(t.State().Total_Records(), 0u);
}
