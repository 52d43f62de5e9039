// The terminal's state machine, byte by byte: handshake, command frames,
// text replies and blocks in both directions.
#include <gtest/gtest.h>

#include <random>

#include "sim_test_util.h"
#include "terminal.h"

using namespace simtest;
using vek::sim::Terminal;
using vek::sim::TerminalState;
using Mode = Terminal::Mode;

TEST(Handshake, AnswersEachStepAndGoesOnline) {
    Terminal t;
    EXPECT_EQ(Feed(t, ctl::ENQ), B{ctl::ACK});
    EXPECT_FALSE(t.Online());
    EXPECT_EQ(Feed(t, 'U'), B{ctl::BEL});
    EXPECT_EQ(Feed(t, 'T'), B{ctl::ACK});
    EXPECT_TRUE(t.Online());
    // A new handshake while online is answered the same way.
    EXPECT_EQ(Feed(t, B{ctl::ENQ, 'U', 'T'}), (B{ctl::ACK, ctl::BEL, ctl::ACK}));
    EXPECT_TRUE(t.Online());
}

// An ACK to ENQ alone does not show that a terminal is online: STX drops it back to offline and
// the rest of the frame is ignored.
TEST(Handshake, OfflineTerminalTakesNoCommands) {
    Terminal t;
    // ENQ is answered (it may start a handshake), the frame is not.
    EXPECT_EQ(Feed(t, Frame("RD")), B{ctl::ACK});
    EXPECT_EQ(t.Current_Mode(), Mode::Offline);
    EXPECT_TRUE(t.Commands().empty());
    // Stray bytes offline get nothing.
    EXPECT_EQ(Feed(t, Str("UT\x06\x15\x1b\x0d")), B{});
}

TEST(Handshake, BrokenOffAndRestarted) {
    Terminal t;
    // The host gave up after 'U' (it sends CR after a silent step) and
    // starts again; a wrong byte also ends the attempt.
    EXPECT_EQ(Feed(t, B{ctl::ENQ, 'U', ctl::CR}), (B{ctl::ACK, ctl::BEL}));
    // 'X' ends the attempt, so the 'T' after it is a stray byte and only the ENQ is answered.
    EXPECT_EQ(Feed(t, B{ctl::ENQ, 'X', 'T'}), B{ctl::ACK});
    EXPECT_FALSE(t.Online());
    // A second ENQ does not break the handshake but begins it again, with its own ACK.
    EXPECT_EQ(Feed(t, B{ctl::ENQ, ctl::ENQ, 'U', 'T'}), (B{ctl::ACK, ctl::ACK, ctl::BEL, ctl::ACK}));
    EXPECT_TRUE(t.Online());
}

TEST(Handshake, EscTakesOfflineWithoutAnswer) {
    Terminal t = Online();
    EXPECT_EQ(Feed(t, ctl::ESC), B{});
    EXPECT_FALSE(t.Online());
    EXPECT_EQ(Feed(t, Frame("RD")), B{ctl::ACK});
    EXPECT_TRUE(t.Commands().empty());
}

// The first ACK answers ENQ and the second the finished frame; the reply follows without a further
// request. The terminal then waits for the host's ACK, which gets no answer.
TEST(Frames, TextReadsAnswerAckThenReply) {
    TerminalState s;
    s.scan_data = "4006381333931";
    Terminal t = Online(s);
    struct Case { const char* cmd; std::string reply; } cases[] = {
        {"RD", "01-01-00"}, {"RT", "00:00:00"}, {"RS", "4006381333931"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(Feed(t, Frame(c.cmd)), Cat({{ctl::ACK, ctl::ACK}, Text_Reply(c.reply)}));
        EXPECT_EQ(t.Current_Mode(), Mode::AwaitTextAck);
        EXPECT_EQ(Feed(t, ctl::ACK), B{});
        EXPECT_EQ(t.Current_Mode(), Mode::Online);
    }
}

TEST(Frames, SetValuesReadBack) {
    Terminal t = Online();
    EXPECT_EQ(Feed(t, Frame("CD31-12-99")), (B{ctl::ACK, ctl::ACK}));
    EXPECT_EQ(Feed(t, Frame("CT23:59:58")), (B{ctl::ACK, ctl::ACK}));
    EXPECT_EQ(Feed(t, Frame("CI07")), (B{ctl::ACK, ctl::ACK}));
    EXPECT_EQ(Feed(t, Frame("RD")), Cat({{ctl::ACK, ctl::ACK}, Text_Reply("31-12-99")}));
    // The leading ACK closes the RD reply and adds nothing to the output, so both ACKs seen here
    // belong to the RT frame.
    EXPECT_EQ(Feed(t, Cat({{ctl::ACK}, Frame("RT")})), Cat({{ctl::ACK, ctl::ACK}, Text_Reply("23:59:58")}));
    EXPECT_EQ(t.State().identifier, "07");
    // An empty value is a value too.
    Feed(t, Cat({{ctl::ACK}, Frame("CD")}));
    // The empty date is stored and comes back as STX directly followed by ETX, not as the default.
    EXPECT_EQ(Feed(t, Frame("RD")), Cat({{ctl::ACK, ctl::ACK}, Text_Reply("")}));
}

TEST(Frames, FlagsAndMemoryTestAreRecorded) {
    Terminal t = Online();
    for (const char* cmd : {"CA", "CB1", "CC", "CO", "CP", "CR", "CSxyz", "CV2", "CM"}) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(Feed(t, Frame(cmd)), (B{ctl::ACK, ctl::ACK}));
    }
    // Nine commands leave eight flags, because CM goes to its own counter. A flag is keyed by the
    // letter after C and holds the rest of the text, which may be empty.
    EXPECT_EQ(t.State().flags.size(), 8u);
    EXPECT_EQ(t.State().flags.at('B'), "1");
    EXPECT_EQ(t.State().flags.at('S'), "xyz");
    EXPECT_EQ(t.State().flags.at('A'), "");
    EXPECT_EQ(t.State().memory_tests, 1u);
}

TEST(Frames, UnknownOrMalformedCommandsAreRefused) {
    Terminal t = Online();
    // These cover unknown names, text after a command that takes none, a missing, extra or
    // non-digit file number, file 9 where 8 is the last, and lower case. ENQ is still
    // acknowledged; the NAK comes once the frame is complete.
    for (const char* cmd : {"", "R", "ZZ", "RDX", "CM1", "CU", "CU9", "CU33", "CE", "CEx", "CK9", "cd", "BFX"}) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(Feed(t, Frame(cmd)), (B{ctl::ACK, ctl::NAK}));
        EXPECT_EQ(t.Current_Mode(), Mode::Online);
    }
}

TEST(Frames, OverlongTextIsRefusedWithoutOverrun) {
    Terminal t = Online();
    // The text is refused as a whole and not cut to fit, so the date keeps its default.
    EXPECT_EQ(Feed(t, Frame("CD" + std::string(1000, 'x'))), (B{ctl::ACK, ctl::NAK}));
    EXPECT_EQ(t.State().date, "01-01-00");
    // STX inside a frame starts the text over.
    EXPECT_EQ(Feed(t, Cat({{ctl::ENQ, ctl::STX}, Str("ZZ"), {ctl::STX}, Str("CM"), {ctl::ETX}})),
              (B{ctl::ACK, ctl::ACK}));
    // The count proves that "ZZ" was dropped at the second STX; "ZZCM" as one text would have been
    // refused.
    EXPECT_EQ(t.State().memory_tests, 1u);
}

TEST(Frames, DeleteEmptiesOneDataFile) {
    TerminalState s;
    vek::sim::Fill_Sample(s.files[3], 2, 2);
    vek::sim::Fill_Sample(s.files[4], 2, 2);
    vek::sim::Fill_Sample(s.files[5], 2, 2);
    Terminal t = Online(s);
    EXPECT_EQ(Feed(t, Frame("CE3")), (B{ctl::ACK, ctl::ACK}));
    EXPECT_EQ(Feed(t, Frame("CK5")), (B{ctl::ACK, ctl::ACK}));
    EXPECT_TRUE(t.State().files[3].records.empty());
    // File 4 lies between the two emptied files, so this catches a deletion that hits a neighbour.
    EXPECT_EQ(t.State().files[4].records.size(), 2u);
    EXPECT_TRUE(t.State().files[5].records.empty());
}

TEST(Status, FixedLayoutOfCounts) {
    TerminalState s;
    vek::sim::Fill_Sample(s.files[3], 120, 4);
    // 65535 fills all five digits of the record count.
    vek::sim::Fill_Sample(s.files[8], 65535, 1);
    s.files[0].name = "ORDERS-LONGNAME";
    s.date = "31-12-99";
    s.identifier = "A\x02\x03";  // must not break the reply's framing
    Terminal t = Online(s);
    B out = Feed(t, Frame("RX"));
    // Two ACKs, STX, 251 characters of text and ETX, 255 bytes in all.
    ASSERT_EQ(out.size(), 2u + 1 + 251 + 1);
    EXPECT_EQ(out[2], ctl::STX);
    EXPECT_EQ(out.back(), ctl::ETX);
    std::string text(out.begin() + 3, out.end() - 1);
    // Each file takes 17 characters: name cut or padded to 8, five digits of records, a slash, two
    // digits of fields and a space. File 3 therefore starts at 3 * 17 = 51, with its counts at 59
    // and 65.
    EXPECT_EQ(text.substr(0, 17), "ORDERS-L00000/00 ");
    EXPECT_EQ(text.substr(17, 17), "DATA1   00000/00 ");
    EXPECT_EQ(text.substr(51, 17), "DATA3   00120/04 ");
    EXPECT_EQ(text.substr(59, 5), "00120");
    EXPECT_EQ(text.substr(65, 2), "04");
    EXPECT_EQ(text.substr(17 * 8 + 8, 5), "65535");
    EXPECT_EQ(text.substr(17 * 8 + 14, 2), "01");
    // The nine file entries end at 9 * 17 = 153, and spaces fill up to the date at 200.
    EXPECT_EQ(text.substr(153, 47), std::string(47, ' '));
    // Control bytes of the identifier show as '?'. The 0x03 in it is ETX and would otherwise end
    // the reply early.
    EXPECT_EQ(text.substr(200, 32), "31-12-9900:00:00A??     VEK-SIM ");
    EXPECT_EQ(text.substr(232, 9), "0000 0000");
    EXPECT_EQ(text.substr(241), " 000100001");
    for (char c : text) {
        EXPECT_NE(static_cast<unsigned char>(c), 0x7F);
        EXPECT_NE(static_cast<unsigned char>(c), 0xFF);
    }
}

TEST(Settings, ReadInRawAndNibbleForm) {
    TerminalState s;
    // Values from 0xA0 up need all eight bits and have a high half above 9; the zero set below
    // covers the other end.
    for (std::size_t i = 0; i < 17; ++i) s.settings[i] = static_cast<std::uint8_t>(0xA0 + i);
    s.settings[1] = 0x00;
    B raw(s.settings.begin(), s.settings.end());
    B nibble;
    for (auto b : raw) {
        // Each half is added to 0x30, so 10 to 15 become ':' to '?' and not the letters A to F.
        nibble.push_back(static_cast<std::uint8_t>(0x30 + (b >> 4)));
        nibble.push_back(static_cast<std::uint8_t>(0x30 + (b & 15)));
    }
    EXPECT_EQ(nibble[0], ':');  // 0xA0
    EXPECT_EQ(nibble[2], '0');  // 0x00
    for (bool nib : {false, true}) {
        SCOPED_TRACE(nib);
        s.settings_form = nib ? vek::sim::SettingsForm::Nibble : vek::sim::SettingsForm::Raw;
        Terminal t = Online(s);
        EXPECT_EQ(Feed(t, Frame("RC")), Cat({{ctl::ACK, ctl::ACK}, Counted(nib ? nibble : raw)}));
        EXPECT_EQ(t.Current_Mode(), Mode::AwaitBlockAck);
        // Good block (ACK) or bad block (ENQ): neither is answered.
        EXPECT_EQ(Feed(t, nib ? ctl::ENQ : ctl::ACK), B{});
        EXPECT_EQ(t.Current_Mode(), Mode::Online);
        // The next ENQ opens a frame again.
        EXPECT_EQ(Feed(t, Frame("CM")), (B{ctl::ACK, ctl::ACK}));
    }
}

TEST(Settings, WriteInEitherForm) {
    B raw(17);
    for (std::size_t i = 0; i < 17; ++i) raw[i] = static_cast<std::uint8_t>(0xF0 - i);
    B nibble;
    for (auto b : raw) {
        nibble.push_back(static_cast<std::uint8_t>(0x30 + (b >> 4)));
        nibble.push_back(static_cast<std::uint8_t>(0x30 + (b & 15)));
    }
    // The same 17 settings go in as 17 raw bytes or as 34 nibble characters, and both must end up
    // as the same stored bytes.
    for (const B& payload : {raw, nibble}) {
        Terminal t = Online();
        EXPECT_EQ(Feed(t, Frame("BF")), (B{ctl::ACK, ctl::ACK}));
        EXPECT_EQ(t.Current_Mode(), Mode::BlockIn);
        EXPECT_EQ(Feed(t, Counted(payload)), B{ctl::ACK});
        EXPECT_EQ(B(t.State().settings.begin(), t.State().settings.end()), raw);
        EXPECT_EQ(t.State().settings_form, vek::sim::SettingsForm::Raw);  // the terminal keeps its own form
    }
}

TEST(Settings, BadBlocksAreRefusedAndNotStored) {
    B good(17, 0x11);
    B bad_sum = Counted(good);
    // Flipping one bit of the last byte spoils only the checksum; length and payload stay right.
    bad_sum.back() ^= 1;
    // The three length cases carry correct checksums, so the length alone is what gets them
    // refused.
    struct Case { const char* name; B bytes; } cases[] = {
        {"checksum", bad_sum},
        {"length 16", Counted(B(16, 0x11))},
        {"length 0", Counted(B{})},
        {"length 255", Counted(B(255, 0x41))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t = Online();
        Feed(t, Frame("BF"));
        EXPECT_EQ(Feed(t, c.bytes), B{ctl::NAK});
        EXPECT_EQ(t.State().settings[0], 0);
        // After the NAK the terminal does not wait for another try at the block; it is ready for a
        // new frame.
        EXPECT_EQ(t.Current_Mode(), Mode::Online);
    }
}

TEST(Settings, SevenBitLineMasksBytesAndChecksum) {
    vek::sim::LineFormat seven;
    seven.data_bits = 7;
    // Payload bytes adding up to 0x185: the 7-bit checksum is 0x05. The
    // host's full 8-bit sum 0x85 arrives as 0x05 on a real line; the pty
    // delivers it whole, so the terminal drops bit 7 itself.
    B payload(17, 0x10);
    payload[0] = 0x85;  // 0x85 + 16 * 0x10 = 0x185, received as 0x05 + 0x100
    for (std::uint8_t sum : {std::uint8_t{0x05}, std::uint8_t{0x85}}) {
        Terminal t = Online({}, seven);
        Feed(t, Frame("BF"));
        // Built by hand because the test chooses the checksum byte itself.
        B block{17};
        block.insert(block.end(), payload.begin(), payload.end());
        block.push_back(sum);
        EXPECT_EQ(Feed(t, block), B{ctl::ACK});
        EXPECT_EQ(t.State().settings[0], 0x05);
    }
    // Its own blocks carry 7-bit bytes and a 7-bit checksum.
    TerminalState s;
    s.settings.fill(0xFF);
    Terminal t = Online(s, seven);
    // Stored 0xFF goes out as 0x7F. The sum is 17 * 0x7F = 0x86F, of which the low seven bits,
    // 0x6F, are sent.
    B expect = Cat({{ctl::ACK, ctl::ACK, 17}, B(17, 0x7F), {static_cast<std::uint8_t>((17 * 0x7F) & 0x7F)}});
    EXPECT_EQ(Feed(t, Frame("RC")), expect);
    // ENQ with bit 7 set is still ENQ.
    Terminal off(TerminalState{}, seven);
    EXPECT_EQ(Feed(off, 0x85), B{ctl::ACK});
    Terminal eight;
    // With eight data bits 0x85 is not ENQ but a stray byte, and an offline terminal ignores it.
    EXPECT_EQ(Feed(eight, 0x85), B{});
}

TEST(Amble, ReadAndWriteBlock) {
    Terminal t = Online();
    // Length at 0 with text in 1 to 10, then length at 11 with text in 12 to 22. The second amble
    // fills its 11 characters completely, the first only 3 of 10.
    B amble(23, 0);
    amble[0] = 3;
    amble[1] = 'A'; amble[2] = 'B'; amble[3] = 'C';
    amble[11] = 11;
    for (int i = 0; i < 11; ++i) amble[12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>('a' + i);
    EXPECT_EQ(Feed(t, Frame("BP")), (B{ctl::ACK, ctl::ACK}));
    EXPECT_EQ(Feed(t, Counted(amble)), B{ctl::ACK});
    EXPECT_EQ(t.State().amble1, "ABC");
    EXPECT_EQ(t.State().amble2, "abcdefghijk");
    EXPECT_EQ(Feed(t, Frame("RP")), Cat({{ctl::ACK, ctl::ACK}, Counted(amble)}));
    Feed(t, ctl::ACK);
    // Empty ambles: 23 zero bytes, checksum 0.
    Terminal e = Online();
    EXPECT_EQ(Feed(e, Frame("RP")), Cat({{ctl::ACK, ctl::ACK, 23}, B(23, 0), {0}}));
}

TEST(Amble, LengthsBeyondTheirFieldsAreRefused) {
    // 11 and 12 are each one more than the field can hold, tested one at a time so that both
    // limits are checked. The last pair has the largest possible lengths.
    for (auto [len1, len2] : {std::pair{11, 0}, std::pair{0, 12}, std::pair{255, 255}}) {
        Terminal t = Online();
        B amble(23, 0);
        amble[0] = static_cast<std::uint8_t>(len1);
        amble[11] = static_cast<std::uint8_t>(len2);
        Feed(t, Frame("BP"));
        EXPECT_EQ(Feed(t, Counted(amble)), B{ctl::NAK});
        EXPECT_EQ(t.State().amble1, "");
    }
    Terminal t = Online();
    Feed(t, Frame("BP"));
    // Both lengths are zero and valid here; the block is refused because it is one byte short of
    // 23.
    EXPECT_EQ(Feed(t, Counted(B(22, 0))), B{ctl::NAK});
}

TEST(Robustness, RandomBytesNeverCrashOrGrowUnbounded) {
    // The fixed seed makes each run feed the same bytes, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int run = 0; run < 20; ++run) {
        TerminalState s;
        // run % 9 moves the sample records through all nine files over the 20 runs.
        vek::sim::Fill_Sample(s.files[static_cast<std::size_t>(run % 9)], 5, 3);
        Terminal t = Online(s);
        std::size_t out = 0;
        // Bias towards protocol bytes so that deep states are reached.
        const std::uint8_t common[] = {ctl::ENQ, ctl::ACK, ctl::NAK, ctl::STX, ctl::ETX, ctl::ESC, 'U', 'T', 'C', 'R', 'U', 'X', 'B', 'F', '3'};
        for (int i = 0; i < 20000; ++i) {
            // About two bytes in three come from the table. The rest are arbitrary, which also
            // gives wrong lengths and checksums.
            std::uint8_t b = rng() % 3 ? common[rng() % sizeof common] : static_cast<std::uint8_t>(rng());
            out += t.Feed(b).size();
        }
        // Allows 260 bytes of output per input byte on average. The largest single answers fit
        // below that: a full block is 1 + 255 + 1 = 257 bytes, and the status reply with its ACK
        // is 254.
        EXPECT_LT(out, 20000u * 260u);
    }
}
