// The barcode settings block in both wire forms and the amble block, byte for
// byte, with exact-size caller areas fenced by guard bytes.
#include <functional>
#include <optional>
#include <string>

#include "support/command_fixture.h"

namespace vek::test {
namespace {

using BarcodeAmbleTest = CommandTest;

// Nibbles above 9, zero bytes, bytes that look like nibble characters.
const Bytes kSettings = B({0x00, 0xA5, 0xFF, 0x3F, 0x30, 0x0F, 0xF0, 0x12, 0x9A, 0x00, 0x7F, 0x80, 0x5C, 0xC5,
                           0x01, 0xBE, 0xD4});
// kSettings in nibble form, written out by hand: 0xA5 is ':' '5', not "A5".
const std::string kNibbles = "00" ":5" "??" "3?" "30" "0?" "?0" "12" "9:" "00" "7?" "80" "5<" "<5" "01" ";>" "=4";

// The head comes in by value, so the caller's constant stays as it is and a longer copy goes back.
// Plus(B({0x1A, 0x50}), 15, 0) gives a full 17-byte settings block.
Bytes Plus(Bytes head, std::size_t n, std::uint8_t b) {
    head.insert(head.end(), n, b);
    return head;
}

// A view of the same bytes, with no copy and no terminator added, so the Bytes object must outlive
// the call that uses it. kSettings starts with a zero byte, so its length cannot be found as for a
// C string.
const char* As_Text(const Bytes& b) { return reinterpret_cast<const char*>(b.data()); }

// Queues each payload as the terminal's counted block and expects the same 17 settings bytes
// whichever form it came in. Barcode_Form must then tell which form was recognised, and the write
// test below builds on that value.
TEST_F(BarcodeAmbleTest, SettingsReadInEitherForm) {
    // There is no form to report until a read has succeeded. The check stands ahead of the loop
    // because the first good read changes the value.
    EXPECT_EQ(Barcode_Form(), kFormUnknown);
    struct Case {
        const char* name;
        int bits;
        Bytes payload;
        Bytes settings;
        int form;
    };
    // A nibble character gives its low four bits, two characters to a byte, high half first: "1:5"
    // is 1, A, 5 and becomes 0x1A 0x50, and 0x3A 0x41 0x7F 0xC3 becomes 0xA1 0xF3. A first byte
    // from 0x30 to 0x3F means nibble form, hence the cases at 0x2F and 0x40. Payloads of 255
    // bytes, 17 + 238 or 34 + 221, are the longest a one-byte count can announce.
    const Case cases[] = {
        {"raw", 8, kSettings, kSettings, kFormRaw},
        {"nibble", 8, B(kNibbles), kSettings, kFormNibble},
        {"raw, 7 bits", 7, kSettings, kSettings, kFormRaw},
        {"nibble, 7 bits", 7, B(kNibbles), kSettings, kFormNibble},
        {"empty block is raw zeros", 8, Bytes{}, Bytes(17, 0), kFormRaw},
        {"short nibble block: missing bits zero", 8, B("1:5"), Plus(B({0x1A, 0x50}), 15, 0), kFormNibble},
        {"raw of 39 bytes", 8, Plus(kSettings, 22, 0x77), kSettings, kFormRaw},
        {"raw of 255 bytes", 8, Plus(kSettings, 238, 0x11), kSettings, kFormRaw},
        {"nibble of 40 characters", 8, Plus(B(kNibbles), 6, '9'), kSettings, kFormNibble},
        {"nibble of 255 characters", 8, Plus(B(kNibbles), 221, '?'), kSettings, kFormNibble},
        // The first byte alone decides; the high bits of the characters are dropped.
        {"raw block starting 0x3A", 8, Plus(B({0x3A, 0x41, 0x7F, 0xC3}), 13, 0), Plus(B({0xA1, 0xF3}), 15, 0),
         kFormNibble},
        {"first byte 0x2F is raw", 8, Plus(B({0x2F}), 16, 0x35), Plus(B({0x2F}), 16, 0x35), kFormRaw},
        {"first byte 0x40 is raw", 8, Plus(B({0x40}), 16, 0x35), Plus(B({0x40}), 16, 0x35), kFormRaw},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online_With(c.bits);
        // The answers are queued ahead of the call because the call runs the whole exchange before
        // it returns. The flag selects the checksum cut to seven bits, which is the one expected
        // on a 7-bit line.
        Terminal(Cat({kAccept, Counted(c.payload, c.bits == 7)}));
        FencedArea out(17);
        EXPECT_EQ(VEK_Get_Data("RC", out.text()), 1);
        // 0x06 is the host's answer to a block whose checksum agreed; a failed block gets 0x05
        // instead, as the next test shows.
        EXPECT_EQ(Sent(), Cat({Frame("RC"), B({0x06})}));
        EXPECT_EQ(out.Content(), c.settings);  // exactly 17 bytes, no terminator
        EXPECT_TRUE(out.Guards_Intact());
        EXPECT_EQ(Barcode_Form(), c.form);
        // Surplus payload must be drained along with the checksum. Bytes left over here would be
        // taken for answers to the next command.
        EXPECT_EQ(dev().Pending(), 0u);
    }
}

// A failed read must change neither the caller's area nor the remembered form, so the block has to
// be complete and its checksum verified before anything is stored.
TEST_F(BarcodeAmbleTest, FailedSettingsReadKeepsAreaAndForm) {
    struct Case {
        const char* name;
        Bytes terminal;
        bool then_silent;
        Bytes sent;
        int error;
    };
    // Once the command is accepted, a bad, missing or cut block is answered with 0x05. A refused
    // command has no block to answer, so there the frame stands alone.
    const Bytes answered_enq = Cat({Frame("RC"), B({0x05})});
    // The bytes add up to 0x185, which is 0x85 in eight bits and 0x05 in seven. The two checksums
    // differ, so sending the 8-bit one on a 7-bit line must count as an error.
    const Bytes sums_to_0x185 = Plus(B({0xFF, 0x86}), 15, 0);
    // Only silence from the terminal sets the code -4. A wrong checksum or a refusal makes the
    // call return 0 and leaves the code at 0, so callers must look at the result and not at the
    // code alone.
    const Case cases[] = {
        {"wrong checksum", Cat({kAccept, Bad_Counted(kSettings)}), false, answered_enq, 0},
        {"8-bit checksum on 7 bits", Cat({kAccept, Counted(sums_to_0x185)}), false, answered_enq, 0},
        {"no block", kAccept, true, answered_enq, -4},
        {"block cut short", Cat({kAccept, B({17, 1, 2, 3})}), true, answered_enq, -4},
        {"command refused", B({0x06, 0x15}), false, Frame("RC"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online_With(7);
        // A nibble-form read first: the failure must not reset the flag.
        Terminal(Cat({kAccept, Counted(B(kNibbles), true)}));
        // These are assertions because the rest of the pass means nothing unless the form is
        // nibble at this point.
        FencedArea first(17);
        ASSERT_EQ(VEK_Get_Data("RC", first.text()), 1);
        ASSERT_EQ(Barcode_Form(), kFormNibble);
        // Drops the bytes of the good read, so that Sent() below holds the failing exchange alone.
        dev().Clear_Written();

        Terminal(c.terminal, c.then_silent);
        FencedArea out(17);
        EXPECT_EQ(VEK_Get_Data("RC", out.text()), 0);
        EXPECT_EQ(Sent(), c.sent);
        EXPECT_TRUE(out.Untouched());
        EXPECT_EQ(Barcode_Form(), kFormNibble);
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
    }
}

// The block is in nibble form with a wrong checksum. The form must stay unknown, which shows that
// it is not taken from a block that has yet to pass its checksum.
TEST_F(BarcodeAmbleTest, FailedFirstReadLeavesTheLoadValue) {
    Online();
    Terminal(Cat({kAccept, Bad_Counted(B(kNibbles))}));
    FencedArea out(17);
    EXPECT_EQ(VEK_Get_Data("RC", out.text()), 0);
    EXPECT_EQ(Barcode_Form(), kFormUnknown);
}

// A settings write is two exchanges: RC is read to learn which form the terminal uses now, then BF
// carries the new block in that form. The settings that come back from the read are not used for
// anything else here.
TEST_F(BarcodeAmbleTest, SettingsWriteUsesTheFormJustRead) {
    // The first byte settles the form: 0x01 lies outside 0x30 to 0x3F and means raw, while 34
    // characters '0' mean nibble form. Both payloads differ from kSettings, so an echo of the
    // block just read would be noticed.
    const Bytes raw_now = Cat({kAccept, Counted(Bytes(17, 0x01))});
    const Bytes nibble_now = Cat({kAccept, Counted(B(std::string(34, '0')))});
    const Bytes raw_sent = Cat({Frame("RC"), B({0x06}), Frame("BF"), Counted(kSettings)});
    const Bytes nibble_sent = Cat({Frame("RC"), B({0x06}), Frame("BF"), Counted(B(kNibbles))});
    struct Case {
        const char* name;
        int bits;
        std::optional<Bytes> earlier;  // payload of a read made before the write
        Bytes terminal;
        bool then_silent;
        Bytes sent;
        int result, error, form;
    };
    // The two cases with an earlier read leave one form remembered and let the terminal answer in
    // the other. The fresh answer must win, since a write in the remembered form would not match
    // the terminal.
    const Case cases[] = {
        {"raw", 8, {}, Cat({raw_now, kAccept, B({0x06})}), false, raw_sent, 1, 0, kFormRaw},
        {"nibble", 8, {}, Cat({nibble_now, kAccept, B({0x06})}), false, nibble_sent, 1, 0, kFormNibble},
        {"raw, 7 bits", 7, {}, Cat({kAccept, Counted(Bytes(17, 0x01), true), kAccept, B({0x06})}), false,
         Cat({Frame("RC"), B({0x06}), Frame("BF"), Counted(kSettings, true)}), 1, 0, kFormRaw},
        {"nibble, 7 bits", 7, {}, Cat({kAccept, Counted(B(std::string(34, '0')), true), kAccept, B({0x06})}),
         false, Cat({Frame("RC"), B({0x06}), Frame("BF"), Counted(B(kNibbles), true)}), 1, 0, kFormNibble},
        {"terminal went from nibble to raw", 8, B(kNibbles), Cat({raw_now, kAccept, B({0x06})}), false, raw_sent,
         1, 0, kFormRaw},
        {"terminal went from raw to nibble", 8, kSettings, Cat({nibble_now, kAccept, B({0x06})}), false,
         nibble_sent, 1, 0, kFormNibble},
        {"block refused", 8, {}, Cat({raw_now, kAccept, B({0x15})}), false, raw_sent, 0, 0, kFormRaw},
        {"block unanswered", 8, {}, Cat({raw_now, kAccept}), true, raw_sent, 0, -4, kFormRaw},
        {"BF refused", 8, {}, Cat({raw_now, B({0x06, 0x15})}), false, Cat({Frame("RC"), B({0x06}), Frame("BF")}),
         0, 0, kFormRaw},
        // No read, no write: the form the terminal uses is not known.
        {"read fails", 8, {}, Cat({kAccept, Bad_Counted(Bytes(17, 0x01))}), false, Cat({Frame("RC"), B({0x05})}),
         0, 0, kFormUnknown},
        {"RC refused", 8, {}, B({0x06, 0x15}), false, Frame("RC"), 0, 0, kFormUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online_With(c.bits);
        if (c.earlier) {
            Terminal(Cat({kAccept, Counted(*c.earlier)}));
            FencedArea scratch(17);
            ASSERT_EQ(VEK_Get_Data("RC", scratch.text()), 1);
            dev().Clear_Written();
        }
        Terminal(c.terminal, c.then_silent);
        // The API name for the write is "TC", while the frame on the wire says BF. The 17 bytes
        // are passed without a terminator and include zeros, so their number is fixed by the
        // command and not by the text.
        EXPECT_EQ(VEK_Put_Data("TC", As_Text(kSettings)), c.result);
        EXPECT_EQ(Sent(), c.sent);
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
        // The form comes from the read half, so it is known even when the block that follows is
        // refused or left unanswered.
        EXPECT_EQ(Barcode_Form(), c.form);
        EXPECT_EQ(dev().Pending(), 0u);
    }
}

// A 10- or 11-byte area as the terminal leaves it: head, then untouched bytes.
Bytes Area_After(const Bytes& head, std::size_t size) {
    // The head must not be longer than the area, because the subtraction is unsigned and would
    // wrap to a huge count.
    return Plus(head, size - head.size(), FencedArea::kFill);
}

// Builds the 23-byte block: a length byte, a field of 10, a length byte, a field of 11. The
// lengths are given apart from the texts so that a case can make them disagree, as with 200 and
// ten characters. Each text must fit its field, or the unsigned padding count wraps.
Bytes Amble_Block(std::uint8_t len1, const std::string& text1, std::uint8_t len2, const std::string& text2) {
    Bytes block = Plus(Cat({B({len1}), B(text1)}), 10 - text1.size(), 0);
    block.push_back(len2);
    return Plus(Cat({block, B(text2)}), 11 - text2.size(), 0);
}

TEST_F(BarcodeAmbleTest, AmbleRead) {
    const Bytes untouched10 = Area_After({}, 10);
    const Bytes untouched11 = Area_After({}, 11);
    struct Case {
        const char* name;
        int bits;
        Bytes payload;
        Bytes first;   // the whole 10-byte area afterwards
        Bytes second;  // the whole 11-byte area afterwards
    };
    // Lengths 200 and 255 are cut to 10 and 11, the field sizes. The block {5, 'x', 'y'} promises
    // five characters and carries two, so three zeros follow them; the second length is absent,
    // reads as 0, and leaves the second area alone.
    const Case cases[] = {
        {"short and full", 8, Amble_Block(3, "ABC", 11, "HELLO WORLD"), Area_After(B("ABC"), 10),
         B("HELLO WORLD")},
        {"both empty", 8, Amble_Block(0, "", 0, ""), untouched10, untouched11},
        {"both full", 8, Amble_Block(10, "0123456789", 11, "ABCDEFGHIJK"), B("0123456789"), B("ABCDEFGHIJK")},
        // Length bytes past their fields are held to the fields.
        {"lengths one over", 8, Amble_Block(11, "0123456789", 12, "ABCDEFGHIJK"), B("0123456789"),
         B("ABCDEFGHIJK")},
        {"lengths far over", 8, Amble_Block(200, "0123456789", 255, "ABCDEFGHIJK"), B("0123456789"),
         B("ABCDEFGHIJK")},
        {"zero bytes inside a text", 8, Amble_Block(3, std::string("A\0B", 3), 1, "Z"),
         Area_After(B({'A', 0, 'B'}), 10), Area_After(B("Z"), 11)},
        {"block of 40 bytes", 8, Plus(Amble_Block(2, "AB", 2, "CD"), 17, 'z'), Area_After(B("AB"), 10),
         Area_After(B("CD"), 11)},
        {"block of 255 bytes", 8, Plus(Amble_Block(2, "AB", 2, "CD"), 232, 'z'), Area_After(B("AB"), 10),
         Area_After(B("CD"), 11)},
        // Bytes the block does not carry read as zero.
        {"block of 3 bytes", 8, B({5, 'x', 'y'}), Area_After(B({'x', 'y', 0, 0, 0}), 10), untouched11},
        {"7 bits", 7, Amble_Block(3, "\xE9t\xE9", 2, "\xFF\xFF"), Area_After(B("\xE9t\xE9"), 10),
         Area_After(B("\xFF\xFF"), 11)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online_With(c.bits);
        Terminal(Cat({kAccept, Counted(c.payload, c.bits == 7)}));
        FencedArea first(10), second(11);
        // The call writes just the counted characters and adds no terminator, and an empty text
        // still returns 1. A caller who wants C strings has to clear the areas beforehand.
        EXPECT_EQ(VEK_Get_Amble(first.text(), second.text()), 1);
        EXPECT_EQ(Sent(), Cat({Frame("RP"), B({0x06})}));
        EXPECT_EQ(first.Content(), c.first);
        EXPECT_EQ(second.Content(), c.second);
        EXPECT_TRUE(first.Guards_Intact());
        EXPECT_TRUE(second.Guards_Intact());
    }
}

// The cut block already carries the start of the first text, yet neither area may change: nothing
// is copied out until the whole block has arrived and its checksum agrees.
TEST_F(BarcodeAmbleTest, FailedAmbleReadLeavesTheAreas) {
    const Bytes block = Amble_Block(3, "ABC", 3, "DEF");
    struct Case {
        const char* name;
        Bytes terminal;
        bool then_silent;
        Bytes sent;
        int error;
    };
    const Case cases[] = {
        {"wrong checksum", Cat({kAccept, Bad_Counted(block)}), false, Cat({Frame("RP"), B({0x05})}), 0},
        {"no block", kAccept, true, Cat({Frame("RP"), B({0x05})}), -4},
        {"block cut short", Cat({kAccept, B({23, 3, 'A', 'B'})}), true, Cat({Frame("RP"), B({0x05})}), -4},
        {"command refused", B({0x06, 0x15}), false, Frame("RP"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online();
        Terminal(c.terminal, c.then_silent);
        FencedArea first(10), second(11);
        EXPECT_EQ(VEK_Get_Amble(first.text(), second.text()), 0);
        EXPECT_EQ(Sent(), c.sent);
        EXPECT_TRUE(first.Untouched());
        EXPECT_TRUE(second.Untouched());
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
    }
}

// The block has the same size whatever the texts are, with zeros filling the unused part of each
// field.
TEST_F(BarcodeAmbleTest, AmbleWrite) {
    struct Case {
        const char* name;
        int bits;
        std::string first, second;
        Bytes sent;
    };
    const Case cases[] = {
        {"both empty", 8, "", "", Cat({Frame("BP"), B({0x17}), Bytes(23, 0), B({0x00})})},
        {"ABC and empty", 8, "ABC", "",
         Cat({Frame("BP"), Counted(Cat({B({3, 'A', 'B', 'C'}), Bytes(7, 0), B({0}), Bytes(11, 0)}))})},
        {"both full", 8, "0123456789", "ABCDEFGHIJK",
         Cat({Frame("BP"), Counted(Cat({B({10}), B("0123456789"), B({11}), B("ABCDEFGHIJK")}))})},
        {"7 bits", 7, "\xE9t\xE9", "\xFF",
         Cat({Frame("BP"), Counted(Amble_Block(3, "\xE9t\xE9", 1, "\xFF"), true)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online_With(c.bits);
        Terminal(Cat({kAccept, B({0x06})}));
        EXPECT_EQ(VEK_Put_Amble(c.first.c_str(), c.second.c_str()), 1);
        EXPECT_EQ(Sent(), c.sent);
        // 25 is the count byte, the 23 bytes of the block and the checksum.
        EXPECT_EQ(Sent().size(), Frame("BP").size() + 25);
    }
}

// Each case ends the exchange one step earlier or later, and what was sent shows how far it got:
// after silence at the opening 0x05 not even the command goes out.
TEST_F(BarcodeAmbleTest, FailedAmbleWrite) {
    const Bytes block_sent = Cat({Frame("BP"), Counted(Amble_Block(1, "A", 1, "B"))});
    struct Case {
        const char* name;
        Bytes terminal;
        bool then_silent;
        Bytes sent;
        int error;
    };
    const Case cases[] = {
        {"block refused", Cat({kAccept, B({0x15})}), false, block_sent, 0},
        {"block unanswered", kAccept, true, block_sent, -4},
        {"command refused", B({0x06, 0x15}), false, Frame("BP"), 0},
        {"silent at ENQ", Bytes{}, true, B({0x05}), -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online();
        Terminal(c.terminal, c.then_silent);
        EXPECT_EQ(VEK_Put_Amble("A", "B"), 0);
        EXPECT_EQ(Sent(), c.sent);
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
    }
}

// The four exchanges on the wire, every byte written out: what the host
// sends, to the terminal's answers as they come.
TEST_F(BarcodeAmbleTest, ExchangesByteForByte) {
    // Static storage lets the lambdas below use these areas without a capture, and keeps what the
    // reads stored for the checks after the loop.
    static std::uint8_t settings_out[17];
    static char first[10], second[11];
    static const Bytes to_write = B({0x00, 0xA5, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12,
                                     0x12, 0x12, 0x12, 0x12});
    struct Case {
        const char* name;
        int bits;
        std::function<int()> call;
        Bytes terminal;
        Bytes sent;
    };
    // The checksum covers the payload without its count byte, cut to eight bits, or seven on a
    // 7-bit line. For the nibble write, "00:5" adds up to 207 and fifteen times "12" to 1485,
    // together 1692 or 0x69C, so 0x9C is sent. For the amble write, 0x03 + 0x41 + 0x42 + 0x43 is
    // 0xC9.
    const Case cases[] = {
        // 0xFF + 0x86 = 0x185: on 7 bits the terminal sends the checksum 0x05.
        {"read settings, raw, 7 bits", 7,
         [] { return VEK_Get_Data("RC", reinterpret_cast<char*>(settings_out)); },
         Cat({B({0x06, 0x06, 0x11, 0xFF, 0x86}), Bytes(15, 0x00), B({0x05})}),
         B({0x05, 0x02, 0x52, 0x43, 0x03, 0x06})},
        // The terminal answers in nibble form (34 '0'), so the write goes in it too.
        {"write settings, nibble", 8, [] { return VEK_Put_Data("TC", As_Text(to_write)); },
         Cat({B({0x06, 0x06, 0x22}), Bytes(34, 0x30), B({0x60, 0x06, 0x06, 0x06})}),
         B({0x05, 0x02, 0x52, 0x43, 0x03, 0x06, 0x05, 0x02, 0x42, 0x46, 0x03, 0x22, 0x30, 0x30, 0x3A, 0x35,
            0x31, 0x32, 0x31, 0x32, 0x31, 0x32, 0x31, 0x32, 0x31, 0x32, 0x31, 0x32, 0x31, 0x32, 0x31, 0x32,
            0x31, 0x32, 0x31, 0x32, 0x31, 0x32, 0x31, 0x32, 0x31, 0x32, 0x31, 0x32, 0x31, 0x32, 0x9C})},
        {"read ambles", 8, [] { return VEK_Get_Amble(first, second); },
         Cat({B({0x06, 0x06, 0x17, 0x03, 0x41, 0x42, 0x43}), Bytes(7, 0x00), B({0x02, 0x44, 0x45}), Bytes(9, 0x00),
              B({0x54})}),
         B({0x05, 0x02, 0x52, 0x50, 0x03, 0x06})},
        {"write ambles", 8, [] { return VEK_Put_Amble("ABC", ""); }, B({0x06, 0x06, 0x06}),
         Cat({B({0x05, 0x02, 0x42, 0x50, 0x03, 0x17, 0x03, 0x41, 0x42, 0x43}), Bytes(19, 0x00), B({0xC9})})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online_With(c.bits);
        Terminal(c.terminal);
        EXPECT_EQ(c.call(), 1);
        EXPECT_EQ(Sent(), c.sent);
        EXPECT_EQ(dev().Pending(), 0u);
    }
    EXPECT_EQ(Bytes(settings_out, settings_out + 17), Cat({B({0xFF, 0x86}), Bytes(15, 0x00)}));
    // The comparison stops at the counted characters, because the read leaves the rest of the area
    // as it was.
    EXPECT_EQ(Bytes(first, first + 3), B("ABC"));
    EXPECT_EQ(Bytes(second, second + 2), B("DE"));
}

}  // namespace
}  // namespace vek::test
