// Several terminals on one multi-drop line: woken by the start sequence at
// space parity, one selected by identifier at mark parity, and only that
// one answering afterwards.
#include <gtest/gtest.h>

#include "device/memory/memory_device.h"
#include "memory_peer.h"
#include "sim_test_util.h"
#include "terminal_line.h"

using namespace simtest;
using vek::sim::Parity;
using vek::sim::Terminal;
using vek::sim::TerminalLine;

namespace {

const B kStart{ctl::SYN, 'M', 'D'};
B Select(const std::string& id) { return Cat({{ctl::SYN, ctl::ENQ}, Str(id)}); }

Terminal With_Id(const std::string& id) {
    vek::sim::TerminalState s;
    s.identifier = id;
    return Terminal(s);
}

TerminalLine Line(std::initializer_list<const char*> ids) {
    std::vector<Terminal> terminals;
    for (const char* id : ids) terminals.push_back(With_Id(id));
    return TerminalLine::Multi_Drop(std::move(terminals));
}

B Feed(TerminalLine& line, const B& bytes, Parity parity) { return vek::sim::Bytes_Of(line.Feed(bytes, parity)); }

// The start sequence and a selection ended by the quiet line.
B Wake_And_Select(TerminalLine& line, const std::string& id) {
    B out = Feed(line, kStart, Parity::Space);
    out = Cat({out, Feed(line, Select(id), Parity::Mark)});
    vek::sim::Actions gap;
    if (line.Wants_Gap()) line.Line_Gap(gap);
    return Cat({out, vek::sim::Bytes_Of(gap)});
}

const B kHandshake{ctl::ENQ, 'U', 'T'};
const B kHandshakeAnswer{ctl::ACK, ctl::BEL, ctl::ACK};

}  // namespace

TEST(MultiDrop, SilentUntilSelectedThenOnlyTheSelectedOneTalks) {
    TerminalLine line = Line({"A1", "B7", "C"});
    EXPECT_EQ(Feed(line, kHandshake, Parity::Mark), B{});
    EXPECT_EQ(line.Selected(), -1);
    EXPECT_EQ(Wake_And_Select(line, "B7"), B{ctl::ACK});
    EXPECT_EQ(line.Selected(), 1);
    // The conversation goes on at the port's parity, mark or any other.
    EXPECT_EQ(Feed(line, kHandshake, Parity::Mark), kHandshakeAnswer);
    EXPECT_EQ(Feed(line, Frame("CD24-12-26"), Parity::None), (B{ctl::ACK, ctl::ACK}));
    EXPECT_EQ(line.At(1).State().date, "24-12-26");
    EXPECT_EQ(line.At(0).State().date, "01-01-00");
    EXPECT_FALSE(line.At(0).Online());
}

TEST(MultiDrop, ReselectionMovesTheConversation) {
    TerminalLine line = Line({"A1", "B7"});
    ASSERT_EQ(Wake_And_Select(line, "A1"), B{ctl::ACK});
    EXPECT_EQ(Feed(line, kHandshake, Parity::Mark), kHandshakeAnswer);
    // The start sequence deselects: nobody answers until the next selection.
    EXPECT_EQ(Feed(line, kStart, Parity::Space), B{});
    EXPECT_EQ(line.Selected(), -1);
    EXPECT_EQ(Feed(line, kHandshake, Parity::Mark), B{});
    ASSERT_EQ(Wake_And_Select(line, "B7"), B{ctl::ACK});
    EXPECT_EQ(Feed(line, kHandshake, Parity::Mark), kHandshakeAnswer);
    EXPECT_EQ(Feed(line, Frame("RD"), Parity::Mark), Cat({{ctl::ACK, ctl::ACK}, Text_Reply("01-01-00")}));
    EXPECT_EQ(line.At(0).Commands().size(), 0u);
    // A further selection needs a new start sequence.
    vek::sim::Actions gap;
    EXPECT_EQ(Feed(line, Cat({{ctl::ACK}, Select("A1")}), Parity::Mark), B{});
    line.Line_Gap(gap);
    EXPECT_TRUE(gap.empty());
    EXPECT_EQ(line.Selected(), 1);
}

TEST(MultiDrop, FramesWithTheWrongParityAreIgnored) {
    struct Case {
        Parity start, select;
    } cases[] = {
        {Parity::Mark, Parity::Mark}, {Parity::None, Parity::Mark}, {Parity::Even, Parity::Mark},
        {Parity::Space, Parity::Space}, {Parity::Space, Parity::Odd}, {Parity::Space, Parity::None},
        {Parity::Unknown, Parity::Mark},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.start) * 10 + static_cast<int>(c.select));
        TerminalLine line = Line({"A1"});
        Feed(line, kStart, c.start);
        EXPECT_EQ(Feed(line, Select("A1"), c.select), B{});
        vek::sim::Actions gap;
        if (line.Wants_Gap()) line.Line_Gap(gap);
        EXPECT_TRUE(gap.empty());
        EXPECT_EQ(line.Selected(), -1);
    }
    // The start is told by its SYN; the host may have set mark parity for
    // the selection before its last bytes are looked at.
    TerminalLine line = Line({"A1"});
    Feed(line, {ctl::SYN}, Parity::Space);
    Feed(line, {'M', 'D'}, Parity::Mark);
    EXPECT_TRUE(line.Awake());
    TerminalLine other = Line({"A1"});
    Feed(other, {ctl::SYN}, Parity::Mark);
    Feed(other, {'M', 'D'}, Parity::Space);
    EXPECT_FALSE(other.Awake());
}

TEST(MultiDrop, UnknownIdentifierIsSilentAndTheLineStaysAwake) {
    TerminalLine line = Line({"A1", "AB"});
    EXPECT_EQ(Wake_And_Select(line, "Z9"), B{});
    EXPECT_EQ(Wake_And_Select(line, "A"), B{});  // a prefix is not the identifier
    EXPECT_EQ(Feed(line, {ctl::CR}, Parity::Mark), B{});
    // No new start sequence is needed after a selection nobody answered.
    EXPECT_EQ(Feed(line, Select("AB"), Parity::Mark), B{});
    vek::sim::Actions gap;
    line.Line_Gap(gap);
    EXPECT_EQ(vek::sim::Bytes_Of(gap), B{ctl::ACK});
    EXPECT_EQ(line.Selected(), 1);
    EXPECT_EQ(Feed(line, {ctl::CR}, Parity::Mark), B{});  // ignored by the terminal too
}

TEST(MultiDrop, WhereTheIdentifierEnds) {
    {
        // Eight characters end the frame at once.
        TerminalLine line = Line({"ABCDEFGH"});
        Feed(line, kStart, Parity::Space);
        EXPECT_EQ(Feed(line, Select("ABCDEFGH"), Parity::Mark), B{ctl::ACK});
        EXPECT_FALSE(line.Wants_Gap());
    }
    {
        // A byte at another parity ends it, and is then taken on its own.
        TerminalLine line = Line({"A1"});
        Feed(line, kStart, Parity::Space);
        Feed(line, Select("A1"), Parity::Mark);
        EXPECT_EQ(Feed(line, {ctl::ENQ}, Parity::None), (B{ctl::ACK, ctl::ACK}));
    }
    {
        // "CI" changes the identifier the terminal answers to.
        TerminalLine line = Line({"A1"});
        ASSERT_EQ(Wake_And_Select(line, "A1"), B{ctl::ACK});
        Feed(line, kHandshake, Parity::Mark);
        Feed(line, Frame("CINEW"), Parity::Mark);
        EXPECT_EQ(Wake_And_Select(line, "A1"), B{});
        EXPECT_EQ(Wake_And_Select(line, "NEW"), B{ctl::ACK});
    }
}

TEST(MultiDrop, SynInsideDataIsData) {
    TerminalLine line = Line({"A1"});
    ASSERT_EQ(Wake_And_Select(line, "A1"), B{ctl::ACK});
    Feed(line, kHandshake, Parity::Mark);
    // A table cell of 22 bytes: its length byte is SYN, its payload ENQ.
    ASSERT_EQ(Feed(line, Cat({Frame("CGTx"), Counted(Cat({Str("01    01"), {0, 0}}))}), Parity::Mark),
              (B{ctl::ACK, ctl::ACK, Terminal::kPromptByte, ctl::ACK, Terminal::kPromptByte}));
    B cell(22, ctl::ENQ);
    cell.back() = 0;
    EXPECT_EQ(Feed(line, Counted(cell), Parity::Mark), (B{ctl::ACK, Terminal::kClosingByte}));
    EXPECT_FALSE(line.Wants_Gap());
    EXPECT_EQ(line.At(0).State().task.sections.size(), 1u);
}

TEST(MultiDrop, SelectionFaultsAndPointToPointIgnoresParity) {
    std::vector<Terminal> terminals;
    vek::sim::TerminalState s;
    s.identifier = "A1";
    terminals.emplace_back(s, vek::sim::LineFormat{}, Plan({"nak@select:A1"}));
    TerminalLine line = TerminalLine::Multi_Drop(std::move(terminals));
    EXPECT_EQ(Wake_And_Select(line, "A1"), B{ctl::NAK});

    TerminalLine single{Terminal()};
    EXPECT_EQ(Feed(single, kHandshake, Parity::Space), kHandshakeAnswer);
    EXPECT_EQ(Feed(single, kStart, Parity::Space), B{});
    EXPECT_FALSE(single.Wants_Gap());
}

// Behind the in-memory device the parity is the port's setting at each
// write, and the host's read ends the selection frame.
TEST(MultiDrop, MemoryPeerTakesParityFromThePortAndAnswersOnRead) {
    namespace mem = vek::mem;
    mem::Device().Reset();
    vek::sim::MemoryPeer peer(Line({"A1", "B7"}));
    mem::MemoryDevice& dev = mem::Device();
    dev.Set_Peer(&peer);
    dev.settings.parity = 4;
    for (auto b : kStart) ASSERT_TRUE(dev.Write(&b, 1));
    dev.settings.parity = 3;
    for (auto b : Select("B7")) ASSERT_TRUE(dev.Write(&b, 1));
    EXPECT_EQ(dev.Pending(), 0u);
    std::uint8_t got = 0;
    std::size_t n = 0;
    ASSERT_TRUE(dev.Read(&got, 1, &n));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(got, ctl::ACK);
    EXPECT_EQ(peer.Line().Selected(), 1);
    dev.Set_Peer(nullptr);
    mem::Device().Reset();
}
