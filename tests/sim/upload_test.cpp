// Uploads: leading field, fields in order, pause, resend, terminate and the
// silence after the last field.
#include <gtest/gtest.h>

#include "sim_test_util.h"
#include "terminal.h"

using namespace simtest;
using vek::sim::Terminal;
using vek::sim::TerminalState;
using Mode = Terminal::Mode;

namespace {

// File 2: two records of three fields, "a" to "f".
TerminalState Letters() {
    TerminalState s;
    s.files[2].field_count = 3;
    s.files[2].records = {{"a", "b", "c"}, {"d", "e", "f"}};
    return s;
}

}  // namespace

TEST(Upload, WholeFileFieldByField) {
    Terminal t = Online(Letters());
    EXPECT_EQ(Feed(t, Frame("CU2")), (B{ctl::ACK, ctl::ACK}));
    EXPECT_EQ(t.Current_Mode(), Mode::UploadOpen);
    EXPECT_EQ(Feed(t, ctl::ENQ), Counted("DATA2"));
    for (const char* f : {"a", "b", "c", "d", "e", "f"}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(Feed(t, ctl::ACK), Counted(f));
    }
    // The final ACK gets silence and ends the upload.
    EXPECT_EQ(Feed(t, ctl::ACK), B{});
    EXPECT_EQ(t.Current_Mode(), Mode::Online);
    EXPECT_TRUE(t.Online());
    EXPECT_EQ(Feed(t, ctl::ESC), B{});
    EXPECT_FALSE(t.Online());
    // Uploading does not remove the records.
    EXPECT_EQ(t.State().files[2].records.size(), 2u);
}

TEST(Upload, EmptyFileSendsOnlyTheLeadingField) {
    TerminalState s;
    s.files[4].field_count = 3;  // fields but no records
    s.files[5].records = {{"x"}, {"y"}};  // records but no fields
    for (const char* cmd : {"CU0", "CU4", "CU5"}) {
        SCOPED_TRACE(cmd);
        Terminal t = Online(s);
        Feed(t, Frame(cmd));
        EXPECT_EQ(Feed(t, ctl::ENQ), Counted("DATA" + std::string(1, cmd[2])));
        EXPECT_EQ(Feed(t, ctl::ACK), B{});
        EXPECT_EQ(t.Current_Mode(), Mode::Online);
    }
}

TEST(Upload, PauseEnqIsNotAnswered) {
    Terminal t = Online(Letters());
    Feed(t, Frame("CU2"));
    // A paused host sends ENQ after every field.
    EXPECT_EQ(Feed(t, ctl::ENQ), Counted("DATA2"));
    EXPECT_EQ(Feed(t, ctl::ENQ), B{});
    EXPECT_TRUE(t.Upload_Paused());
    EXPECT_EQ(Feed(t, ctl::ENQ), B{});
    EXPECT_EQ(Feed(t, ctl::ACK), Counted("a"));
    EXPECT_FALSE(t.Upload_Paused());
    EXPECT_EQ(Feed(t, B{ctl::ENQ, ctl::ACK, ctl::ENQ}), Counted("b"));
}

TEST(Upload, NakThenEnqResendsTheSameField) {
    Terminal t = Online(Letters());
    Feed(t, Frame("CU2"));
    Feed(t, ctl::ENQ);
    EXPECT_EQ(Feed(t, ctl::ACK), Counted("a"));
    EXPECT_EQ(Feed(t, ctl::NAK), B{});
    EXPECT_EQ(Feed(t, ctl::ENQ), Counted("a"));
    EXPECT_EQ(Feed(t, B{ctl::NAK, ctl::ENQ}), Counted("a"));
    EXPECT_EQ(Feed(t, ctl::ACK), Counted("b"));
    // Resend of the leading field, before any data field.
    Terminal u = Online(Letters());
    Feed(u, Frame("CU2"));
    Feed(u, ctl::ENQ);
    EXPECT_EQ(Feed(u, B{ctl::NAK, ctl::ENQ}), Counted("DATA2"));
}

TEST(Upload, EscTerminatesWithOneByteAndStaysOnline) {
    for (int fields_fetched : {0, 1, 3}) {
        SCOPED_TRACE(fields_fetched);
        Terminal t = Online(Letters());
        Feed(t, Frame("CU2"));
        if (fields_fetched) Feed(t, ctl::ENQ);
        for (int i = 1; i < fields_fetched; ++i) Feed(t, ctl::ACK);
        EXPECT_EQ(Feed(t, ctl::ESC), B{ctl::ACK});
        EXPECT_EQ(t.Current_Mode(), Mode::Online);
        EXPECT_TRUE(t.Online());
        EXPECT_EQ(Feed(t, Frame("RD")), Cat({{ctl::ACK, ctl::ACK}, Text_Reply("01-01-00")}));
    }
}

TEST(Upload, FieldsAreSentAsStored) {
    TerminalState s;
    s.files[1].field_count = 4;
    std::string with_zero("A\0B", 3);
    std::string longest(255, '\xE9');
    s.files[1].records = {{"", with_zero, longest, std::string(300, 'z')}, {"short"}};
    Terminal t = Online(s);
    Feed(t, Frame("CU1"));
    Feed(t, ctl::ENQ);
    EXPECT_EQ(Feed(t, ctl::ACK), (B{0, 0}));  // empty field: length 0, checksum 0
    EXPECT_EQ(Feed(t, ctl::ACK), Counted(with_zero));
    EXPECT_EQ(Feed(t, ctl::ACK), Counted(longest));
    EXPECT_EQ(Feed(t, ctl::ACK), Counted(std::string(255, 'z')));  // cut to what a block carries
    // A record shorter than the file's field count is padded with empty fields.
    EXPECT_EQ(Feed(t, ctl::ACK), Counted("short"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Feed(t, ctl::ACK), (B{0, 0}));
    EXPECT_EQ(Feed(t, ctl::ACK), B{});
}

TEST(Upload, SampleStateUploadsEveryField) {
    Terminal t = Online(vek::sim::Sample_State(50, 7));
    Feed(t, Frame("CU0"));
    EXPECT_EQ(Feed(t, ctl::ENQ), Counted("DATA0"));
    for (int r = 1; r <= 50; ++r)
        for (int f = 1; f <= 7; ++f)
            ASSERT_EQ(Feed(t, ctl::ACK), Counted('R' + std::to_string(r) + 'F' + std::to_string(f)));
    EXPECT_EQ(Feed(t, ctl::ACK), B{});
}
