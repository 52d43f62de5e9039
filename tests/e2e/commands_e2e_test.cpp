// The terminal commands through the C API against the simulated terminal
// over a real pseudo-terminal: values, flags, memory test, scan data, the
// barcode settings in both forms and the amble texts, on 8- and 7-bit lines;
// then the same commands through the vek tool.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "terminal/barcode_settings.h"
#include "support/bytes.h"
#include "support/eventually.h"
#include "support/run_command.h"
#include "support/sim_fixture.h"
#include "terminal.h"
#include "vek/vek.h"

namespace vek::test {
namespace {

using Settings = std::array<std::uint8_t, 17>;
using sim::SettingsForm;

// The settings as they travel in the nibble form: two characters a byte,
// each 0x30 plus four bits, so 0xA5 is ':' '5'.
Bytes Nibbles(const Settings& s) {
    Bytes out;
    for (auto b : s) {
        // The high four bits go first. Four bits plus 0x30 stay within 0x30 to 0x3F, below 0x80,
        // so these characters survive a 7-bit line whole: 0xFF becomes '?' '?', and the 17
        // settings bytes become 34.
        out.push_back(static_cast<std::uint8_t>(0x30 + (b >> 4)));
        out.push_back(static_cast<std::uint8_t>(0x30 + (b & 0x0F)));
    }
    return out;
}

// Fills byte i with first + step * i, kept to eight bits, so neighbouring bytes differ and a
// shifted or shortened block shows up. Ramp(0x90, 0x0B) runs 0x90, 0x9B ... 0xFE, then wraps to
// 0x09 at byte 11 and ends at 0x40. Ramp(0x40, 0x03) ends at 0x70 and so fits in seven bits.
Settings Ramp(std::uint8_t first, std::uint8_t step) {
    Settings s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + step * i);
    return s;
}

// The state the tests start from. Their expectations repeat these literals (the date, the scan
// data, HEAD and TAIL, the default ramp as hex digits), so a change here has to be carried over to
// them. The default ramp has bytes above 0x7F, which a raw 7-bit line cannot carry.
sim::TerminalState Base_State(SettingsForm form, const Settings& settings = Ramp(0x90, 0x0B)) {
    sim::TerminalState state = sim::Sample_State(3, 2);
    state.settings_form = form;
    state.settings = settings;
    state.date = "31-12-26";
    state.time = "23:59:58";
    state.scan_data = "4006381333931";
    state.amble1 = "HEAD";
    state.amble2 = "TAIL";
    return state;
}

// Drives the C API against one simulated terminal. A test that loops over forms or line widths
// calls Fresh() before another Start(), so that no state, recorded command or port carries over
// from the round before.
class CommandsE2e : public SimE2eTest<> {
protected:
    // Starts the terminal and opens the port on it with the same data bits.
    void Start(sim::TerminalState state, int data_bits = 8, const std::vector<std::string>& faults = {},
               bool online = true) {
        SimE2eTest::Start(SimSetup{std::move(state), faults, false, 9600, data_bits}, 500);
        // A fatal assertion returns just from the function it stands in, so a failure inside the
        // base Start() comes back here as if nothing had happened. Without this check the online
        // call would run with no terminal behind it.
        if (HasFatalFailure()) return;
        if (online) {
            ASSERT_EQ(VEK_Remot_Online(), 1);
            ASSERT_EQ(VEK_Get_Last_Error(), 0);
        }
    }
    // Reads the 17 settings bytes in plain form, whichever form the terminal sends them in. Fatal
    // assertions need a void function, so a failed read is reported and the fill bytes are
    // returned, which then fail the caller's comparison too.
    Settings Read_Settings() {
        // Guard bytes behind the 17: the read writes no terminator.
        std::array<char, 17 + 8> area;
        // 0xEE is also a valid settings byte (one of the test blocks has it at index 14). That
        // does no harm, because the guard check starts at index 17, behind the settings.
        area.fill('\xEE');
        EXPECT_EQ(VEK_Get_Data("RC", area.data()), 1);
        for (std::size_t i = 17; i < area.size(); ++i) EXPECT_EQ(area[i], '\xEE') << "byte " << i;
        Settings s{};
        std::memcpy(s.data(), area.data(), s.size());
        return s;
    }
};

// For each case: read the initial settings, write others, check the bytes on the line and what the
// terminal stored, then read back. The caller passes and gets 17 plain bytes throughout; the form
// is visible just on the line and in Barcode_Form().
TEST_F(CommandsE2e, BarcodeSettingsRoundTripInBothFormsOnEightAndSevenBits) {
    struct Case {
        const char* name;
        SettingsForm form;
        int data_bits;
        Settings initial;
        Settings written;
        Settings stored;  // what the terminal keeps of `written`
    };
    // Has top bits set and a zero at index 2, so code that took the block for a C string would cut
    // it after two bytes.
    const Settings high = {0xA5, 0xFF, 0x00, 0x0F, 0xF0, 0x9A, 0xBC, 0xDE, 0x01,
                           0x80, 0x7F, 0x3C, 0xC3, 0x5A, 0xEE, 0x10, 0xFA};
    // No byte is above 0x7F, so a raw 7-bit line carries this block unchanged.
    const Settings low = {0x7F, 0x00, 0x41, 0x0F, 0x3C, 0x5A, 0x25, 0x6E, 0x01,
                          0x40, 0x7E, 0x3F, 0x30, 0x2A, 0x55, 0x10, 0x7A};
    // What is left of the high block after a raw 7-bit line: 0xA5 becomes 0x25, 0xFF becomes 0x7F
    // and 0x80 becomes 0x00.
    Settings high_masked = high;
    for (auto& b : high_masked) b &= 0x7F;
    const Case cases[] = {
        {"raw, 8 bits", SettingsForm::Raw, 8, Ramp(0x90, 0x0B), high, high},
        {"nibble, 8 bits", SettingsForm::Nibble, 8, Ramp(0x90, 0x0B), high, high},
        {"raw, 7 bits", SettingsForm::Raw, 7, Ramp(0x40, 0x03), low, low},
        // The nibble form carries all eight bits on a 7-bit line.
        {"nibble, 7 bits", SettingsForm::Nibble, 7, Ramp(0x90, 0x0B), high, high},
        // Raw bytes lose their top bit on a 7-bit line; the checksum still adds up.
        {"raw, 7 bits, top bits", SettingsForm::Raw, 7, Ramp(0x40, 0x03), high, high_masked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Start(Base_State(c.form, c.initial), c.data_bits);
        const bool nibble = c.form == SettingsForm::Nibble;
        const bool seven = c.data_bits == 7;

        // The read has to come before the check of the form: the library learns the form from a
        // good reply to RC.
        EXPECT_EQ(Read_Settings(), c.initial);
        EXPECT_EQ(Barcode_Form(), nibble ? kFormNibble : kFormRaw);

        ASSERT_EQ(VEK_Put_Data("TC", reinterpret_cast<const char*>(c.written.data())), 1);
        // The write reads the form first, then sends the block in that form.
        const Bytes payload = nibble ? Nibbles(c.written) : Bytes(c.written.begin(), c.written.end());
        // The payload is 34 characters in nibble form and 17 bytes in raw form. In the last case
        // the unmasked block is what was asked for, which is why the stored settings are compared
        // with c.stored further on and not with c.written.
        EXPECT_EQ(term().After_Frame("BF"), Counted(payload, seven));
        const Bytes host = term().Host_Bytes();
        // ENQ STX R C ETX reads, ACK accepts the reply, and ENQ STX B F ETX announces the block.
        // The search needs these bytes in one unbroken run, so it finds the read made inside the
        // write; the test's own earlier read is followed by another RC, not by BF.
        const Bytes read_then_write = {0x05, 0x02, 'R', 'C', 0x03, 0x06, 0x05, 0x02, 'B', 'F', 0x03};
        EXPECT_NE(std::search(host.begin(), host.end(), read_then_write.begin(), read_then_write.end()), host.end())
            << "the write did not follow a read";
        EXPECT_EQ(term().State().settings, c.stored);

        EXPECT_EQ(Read_Settings(), c.stored);
        // The first RC is the test's own read, the second is made by the write to learn the form,
        // BF is the write, and the last RC is the read back. A write that trusted the form already
        // known would leave one RC out.
        EXPECT_EQ(term().Commands(), (std::vector<std::string>{"RC", "RC", "BF", "RC"}));
        EXPECT_EQ(VEK_Get_Last_Error(), 0);
    }
}

// Writes and reads back pairs of texts in both settings forms and at both line widths. The block
// expected on the line is the same in both forms: the nibble coding applies to the barcode
// settings and not to the amble texts.
TEST_F(CommandsE2e, AmbleTextsRoundTripInBothFormsOnEightAndSevenBits) {
    struct Case {
        std::string first, second;
        bool eight_bit_only;
    };
    const Case texts[] = {
        {"PRE", "POST", false},
        {"", "", false},
        {"ABCDEFGHIJ", "KLMNOPQRSTU", false},  // both fields full
        {"X", "", false},
        {"\xE9t\xE9", "caf\xE9", true},
    };
    for (const SettingsForm form : {SettingsForm::Raw, SettingsForm::Nibble}) {
        for (const int bits : {8, 7}) {
            SCOPED_TRACE(std::string(form == SettingsForm::Raw ? "raw" : "nibble") + ", " + std::to_string(bits));
            Fresh();
            Start(Base_State(form), bits);
            // A read that ends with the block's own lengths: the rest stays.
            char first[16], second[16];
            std::memset(first, '#', sizeof first);
            std::memset(second, '#', sizeof second);
            ASSERT_EQ(VEK_Get_Amble(first, second), 1);
            // The read adds no terminator, so the strings are built with an explicit length. The
            // fifth character must still be the fill, which shows that exactly four were written.
            EXPECT_EQ(std::string(first, 5), "HEAD#");
            EXPECT_EQ(std::string(second, 5), "TAIL#");

            for (const Case& t : texts) {
                // The texts with 0xE9 need the eighth bit; a 7-bit line would bring back 'i'
                // (0x69) in its place.
                if (t.eight_bit_only && bits == 7) continue;
                SCOPED_TRACE(t.first + "/" + t.second);
                // Drops the bytes of earlier rounds, so that the block found after BP is the one
                // this round's write sends.
                term().Forget_Host_Bytes();
                ASSERT_EQ(VEK_Put_Amble(t.first.c_str(), t.second.c_str()), 1);
                // The block has a fixed 23 bytes: a length and ten places for the first text, then
                // a length at 11 and eleven places for the second. For PRE and POST, byte 0 is 3,
                // the letters stand at 1 to 3, byte 11 is 4 and the letters follow from 12. Unused
                // places stay zero.
                Bytes block(23, 0);
                block[0] = static_cast<std::uint8_t>(t.first.size());
                std::copy(t.first.begin(), t.first.end(), block.begin() + 1);
                block[11] = static_cast<std::uint8_t>(t.second.size());
                std::copy(t.second.begin(), t.second.end(), block.begin() + 12);
                EXPECT_EQ(term().After_Frame("BP"), Counted(block, bits == 7));
                const auto state = term().State();
                EXPECT_EQ(state.amble1, t.first);
                EXPECT_EQ(state.amble2, t.second);

                // Filled again, so that text left from the round before cannot pass for a reply.
                // For an empty text the very first character must still be '#'. The longest text,
                // 11 characters, plus the one checked behind it stays within the 16 bytes.
                std::memset(first, '#', sizeof first);
                std::memset(second, '#', sizeof second);
                ASSERT_EQ(VEK_Get_Amble(first, second), 1);
                EXPECT_EQ(std::string(first, t.first.size() + 1), t.first + "#");
                EXPECT_EQ(std::string(second, t.second.size() + 1), t.second + "#");
            }
            EXPECT_EQ(VEK_Get_Last_Error(), 0);
        }
    }
}

// Date and time are written and read back through the library; the identifier is checked in the
// terminal's own state. Unlike the settings and amble reads, these replies end with a terminator,
// so they can be compared as C strings.
TEST_F(CommandsE2e, ValuesWrittenReadBackAndTheIdentifierIsSet) {
    for (const int bits : {8, 7}) {
        SCOPED_TRACE(bits);
        Fresh();
        Start(Base_State(SettingsForm::Raw), bits);
        char out[256];
        ASSERT_EQ(VEK_Get_Data("RD", out), 1);
        EXPECT_STREQ(out, "31-12-26");
        ASSERT_EQ(VEK_Get_Data("RT", out), 1);
        EXPECT_STREQ(out, "23:59:58");

        struct Case {
            const char* put;
            const char* read;
            std::string text;
        };
        const Case cases[] = {
            {"TD", "RD", "01-02-03"},
            {"TT", "RT", "12:34:56"},
            {"TD", "RD", "1234567890123"},  // 13 characters: the most that fits
            {"TT", "RT", ""},
            {"TDX", "RDX", "extra letters"},  // only the first two of a code count
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.put) + " " + c.text);
            ASSERT_EQ(VEK_Put_Data(c.put, c.text.c_str()), 1);
            // Without the fill, the case that writes an empty time could pass on an area the read
            // had left untouched.
            std::memset(out, '#', sizeof out);
            ASSERT_EQ(VEK_Get_Data(c.read, out), 1);
            EXPECT_STREQ(out, c.text.c_str());
        }
        ASSERT_EQ(VEK_Put_Data("TI", "T-0042"), 1);
        EXPECT_EQ(term().State().identifier, "T-0042");
        const auto commands = term().Commands();
        // On the line a put code changes its T to C and the text follows directly: TDX with "extra
        // letters" goes out as CDextra letters, and TI with T-0042 as CIT-0042. The X of TDX and
        // RDX is dropped. The loop has sent more than three commands by now, so end() - 3 is
        // within the list.
        EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()),
                  (std::vector<std::string>{"CDextra letters", "RD", "CIT-0042"}));
    }
}

TEST_F(CommandsE2e, FlagsMemoryTestScanDataAndStatus) {
    Start(Base_State(SettingsForm::Raw));
    // The letter after C names the flag and the rest is its text, kept as it is: "CV 2" stores "
    // 2" with its space, and "CA" stores an empty text.
    const char* flags[] = {"CA", "CB1", "CC", "COon", "CP", "CR", "CSxyz", "CV 2"};
    for (const char* f : flags) {
        SCOPED_TRACE(f);
        EXPECT_EQ(VEK_Set_Flag(f), 1);
    }
    EXPECT_EQ(VEK_Ram_Test(), 1);
    EXPECT_EQ(VEK_Ram_Test(), 1);
    const auto state = term().State();
    const std::map<char, std::string> expected = {{'A', ""}, {'B', "1"}, {'C', ""}, {'O', "on"},
                                                  {'P', ""}, {'R', ""},  {'S', "xyz"}, {'V', " 2"}};
    // Comparing whole maps also shows that no other flag was set and that the two memory tests did
    // not end up among the flags.
    EXPECT_EQ(state.flags, expected);
    EXPECT_EQ(state.memory_tests, 2u);

    char out[256];
    ASSERT_EQ(VEK_Scan_Data(out), 1);
    EXPECT_STREQ(out, "4006381333931");
    // The status text, whole, as the terminal builds it (the memory tests
    // run show in it).
    std::memset(out, '#', sizeof out);
    ASSERT_EQ(VEK_Get_Data("RX", out), 1);
    EXPECT_EQ(std::string(out), sim::Status_Text(term().State()));
    // The count of memory tests stands as four digits at offset 237 of the status text; two tests
    // were started above.
    EXPECT_EQ(std::string(out + 237, 4), "0002");

    // A reply that fills the 256-byte area to its last byte.
    const std::string longest(255, 'S');
    // 255 characters and the terminator make 256, the size of the area.
    term().Change([&](sim::TerminalState& s) { s.scan_data = longest; });
    std::memset(out, '#', sizeof out);
    ASSERT_EQ(VEK_Scan_Data(out), 1);
    EXPECT_EQ(std::string(out), longest);
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
}

// Codes and texts the library turns down by itself. The call returns 0 and the last error stays 0,
// which tells a refused argument from a line failure such as -7 for a terminal not online or -4
// for one that does not answer.
TEST_F(CommandsE2e, RefusedCodesSendNothing) {
    Start(Base_State(SettingsForm::Raw));
    // One character more than the 13 a put accepts.
    const std::string long_text(14, 'x');
    struct Case {
        const char* what;
        std::function<int()> call;
    };
    char out[256];
    const Case cases[] = {
        {"get rd", [&] { return VEK_Get_Data("rd", out); }},
        {"get RS", [&] { return VEK_Get_Data("RS", out); }},
        {"get R", [&] { return VEK_Get_Data("R", out); }},
        {"get empty", [&] { return VEK_Get_Data("", out); }},
        {"get TD", [&] { return VEK_Get_Data("TD", out); }},
        {"put TX", [&] { return VEK_Put_Data("TX", "1"); }},
        {"put tD", [&] { return VEK_Put_Data("tD", "1"); }},
        {"put RD", [&] { return VEK_Put_Data("RD", "1"); }},
        {"put TD, 14 characters", [&] { return VEK_Put_Data("TD", long_text.c_str()); }},
        {"put TI, 14 characters", [&] { return VEK_Put_Data("TI", long_text.c_str()); }},
        {"flag CD", [] { return VEK_Set_Flag("CD"); }},
        {"flag CM", [] { return VEK_Set_Flag("CM"); }},
        {"flag CU", [] { return VEK_Set_Flag("CU"); }},
        {"flag C", [] { return VEK_Set_Flag("C"); }},
        {"flag ca", [] { return VEK_Set_Flag("ca"); }},
        {"amble, first 11", [] { return VEK_Put_Amble("ABCDEFGHIJK", ""); }},
        {"amble, second 12", [] { return VEK_Put_Amble("", "ABCDEFGHIJKL"); }},
    };
    // Going online may already have left entries, so the commands are compared with this list and
    // not with an empty one. The recorded bytes are cleared for the same purpose.
    const auto before = term().Commands();
    term().Forget_Host_Bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(VEK_Get_Last_Error(), 0);
    }
    // An accepted command after them: the terminal has seen all that came before.
    ASSERT_EQ(VEK_Ram_Test(), 1);
    // ENQ STX C M ETX is the memory test alone; a single byte sent by a refused call would stand
    // in front of it. VEK_Set_Flag refuses CM although it is this very command, just as it refuses
    // CD, which is what put TD sends.
    const Bytes cm = {0x05, 0x02, 'C', 'M', 0x03};
    EXPECT_EQ(term().Host_Bytes(), cm);
    auto after = before;
    after.push_back("CM");
    EXPECT_EQ(term().Commands(), after);
    const auto state = term().State();
    EXPECT_TRUE(state.flags.empty());
    EXPECT_EQ(state.date, "31-12-26");
    EXPECT_EQ(state.amble1, "HEAD");
}

// With the online step left out, each call must fail with -7 before it sends anything. Nothing is
// read either, so the form of the settings stays unknown.
TEST_F(CommandsE2e, OfflineTerminalGivesNotOnlineAndHearsNothing) {
    Start(Base_State(SettingsForm::Nibble), 8, {}, false);
    char out[256];
    char first[16], second[16];
    const Settings block{};
    struct Case {
        const char* what;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"get RD", [&] { return VEK_Get_Data("RD", out); }},
        {"get RT", [&] { return VEK_Get_Data("RT", out); }},
        {"get RX", [&] { return VEK_Get_Data("RX", out); }},
        {"get RC", [&] { return VEK_Get_Data("RC", out); }},
        {"put TD", [] { return VEK_Put_Data("TD", "01-01-01"); }},
        {"put TI", [] { return VEK_Put_Data("TI", "7"); }},
        {"put TT", [] { return VEK_Put_Data("TT", "01:01:01"); }},
        {"put TC", [&] { return VEK_Put_Data("TC", reinterpret_cast<const char*>(block.data())); }},
        {"flag CA", [] { return VEK_Set_Flag("CAx"); }},
        {"ramtest", [] { return VEK_Ram_Test(); }},
        {"scan", [&] { return VEK_Scan_Data(out); }},
        {"get amble", [&] { return VEK_Get_Amble(first, second); }},
        {"put amble", [] { return VEK_Put_Amble("A", "B"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(VEK_Get_Last_Error(), -7);
    }
    EXPECT_EQ(Barcode_Form(), kFormUnknown);
    // Online afterwards: the first bytes the terminal ever heard are the handshake.
    ASSERT_EQ(VEK_Remot_Online(), 1);
    // ENQ, U, T. Bytes from the failed calls would show up in front of these.
    const Bytes handshake = {0x05, 'U', 'T'};
    EXPECT_EQ(term().Host_Bytes(), handshake);
    EXPECT_TRUE(term().Commands().empty());
}

// Answers that go wrong, taken in an order that matters: the bad checksum spoils the first RC
// reply, and the read inside the later put TC then succeeds. A bad block and a NAK both give 0
// with no error code, while silence gives -4.
TEST_F(CommandsE2e, TerminalRefusalsAndSilence) {
    Start(Base_State(SettingsForm::Nibble), 8,
          {"badsum@reply:RC", "nak@command:CD", "nak@block:BF", "silent@reply:RP"});
    // A bad block is answered with ENQ; the area and the form stay as they were.
    char area[17];
    std::memset(area, '#', sizeof area);
    EXPECT_EQ(VEK_Get_Data("RC", area), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    EXPECT_EQ(std::string(area, sizeof area), std::string(17, '#'));
    EXPECT_EQ(Barcode_Form(), kFormUnknown);
    // The ENQ may still be on its way when the call returns, so this waits for it. It also has to
    // be seen before the next command puts its own bytes behind the RC frame.
    EXPECT_TRUE(Eventually([&] { return term().After_Frame("RC") == Bytes{0x05}; }));

    EXPECT_EQ(VEK_Put_Data("TD", "01-01-01"), 0);  // NAK: refused, no code
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    EXPECT_EQ(term().State().date, "31-12-26");

    const Settings block = Ramp(0x11, 0x11);
    EXPECT_EQ(VEK_Put_Data("TC", reinterpret_cast<const char*>(block.data())), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    EXPECT_EQ(Barcode_Form(), kFormNibble);  // the read before the write succeeded
    // The NAK came after the block, so the terminal had received the new settings and still kept
    // the old ones.
    EXPECT_EQ(term().State().settings, Ramp(0x90, 0x0B));

    char first[16] = {}, second[16] = {};
    EXPECT_EQ(VEK_Get_Amble(first, second), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -4);
    EXPECT_STREQ(first, "");
    // The line is usable again afterwards.
    char out[256];
    // The earlier faults must leave no late or unread bytes behind that would be taken for the
    // start of this reply.
    ASSERT_EQ(VEK_Get_Data("RD", out), 1);
    EXPECT_STREQ(out, "31-12-26");
}

// ---- The vek tool ----

class CommandsCli : public SimCliTest<> {
protected:
    // One run of the tool. In these tables status 0 is success, 1 a refusal by the terminal and 2
    // a usage error or a code or text the tool turns down. The check looks at the terminal's state
    // after the run and may be left out.
    struct Row {
        std::string args;
        int status;
        std::vector<std::string> expect;  // fragments of the output
        std::function<void(const sim::TerminalState&)> check = nullptr;
    };
    // Runs each row against the terminal; every run leaves it offline.
    void Run_Rows(const std::vector<Row>& rows) {
        // Rows share one terminal and its state carries over from row to row, so their order
        // matters: a later row may rely on what an earlier one wrote.
        for (const Row& row : rows) {
            SCOPED_TRACE("vek " + row.args);
            const Run_Result r = Run_Vek_On_Terminal(row.args, 500);
            EXPECT_EQ(r.status, row.status) << r.out;
            for (const auto& e : row.expect) EXPECT_NE(r.out.find(e), std::string::npos) << e << "\n" << r.out;
            if (row.check) row.check(term().State());
            // Waiting here also keeps the next row from starting while the terminal is still
            // online from this one.
            EXPECT_TRUE(Eventually([&] { return !term().Online(); })) << "left online";
        }
    }
};

// The 17 bytes of the high block as 34 hex digits, in the upper case the tool prints. It has to
// match the byte array in the test below.
const char kHigh[] = "A5FF000FF09ABCDE01807F3CC35AEE10FA";

// Goes through the subcommands against a terminal that keeps its settings in nibble form and
// answers its first RT with NAK, which gives the row with exit status 1.
TEST_F(CommandsCli, SubcommandsOnANibbleTerminal) {
    Serve({Base_State(SettingsForm::Nibble), {"nak@command:RT"}});
    const Settings high = {0xA5, 0xFF, 0x00, 0x0F, 0xF0, 0x9A, 0xBC, 0xDE, 0x01,
                           0x80, 0x7F, 0x3C, 0xC3, 0x5A, 0xEE, 0x10, 0xFA};
    // Some rows depend on earlier ones: the date is still the 13-character one after the
    // 14-character text is turned down, get RC and settings show what put TC wrote, and flag CD
    // finds two flags because CA and CV were set before it. The settings table prints index, hex
    // and decimal, so 0xA5 shows as A5 165. Hex digit positions count from 1.
    const std::vector<Row> rows = {
        {"get RD", 0, {"31-12-26\n"}},
        {"get RX", 0, {"DATA0   00003/02", "VEK-SIM"}},
        {"get RC", 0, {"909BA6B1BCC7D2DDE8F3FE09141F2A3540\n"}},
        {"get RT", 1, {"get RT", "refused by the terminal"}},
        {"get RQ", 2, {"'RQ' not accepted (codes: RC RD RT RX", "usage: vek [options] get CODE"}},
        {"get rd", 2, {"not accepted"}},
        {"get", 2, {"usage: vek [options] get CODE"}},
        {"get RD RT", 2, {"usage"}},
        {"put TD 01-02-03", 0, {"TD acknowledged"}, [](const auto& s) { EXPECT_EQ(s.date, "01-02-03"); }},
        {"put TI T-0042", 0, {}, [](const auto& s) { EXPECT_EQ(s.identifier, "T-0042"); }},
        {"put TD 1234567890123", 0, {}, [](const auto& s) { EXPECT_EQ(s.date, "1234567890123"); }},
        {"put TD 12345678901234", 2, {"too long: 14 characters, at most 13"},
         [](const auto& s) { EXPECT_EQ(s.date, "1234567890123"); }},
        {"put TX abc", 2, {"'TX' not accepted (codes: TC TD TI TT)"}},
        {std::string("put TC ") + kHigh, 0, {"written in nibble form"},
         [&](const auto& s) { EXPECT_EQ(s.settings, high); }},
        {"put TC a5ff000ff09abcde01807f3cc35aee10fa", 0, {"nibble form"},
         [&](const auto& s) { EXPECT_EQ(s.settings, high); }},
        {"put TC A5FF", 2, {"34 hex digits (17 bytes), got 4"}},
        {"put TC A5FF000FF09ABCDE01807F3CC35AEE10FA00", 2, {"got 36"}},
        {"put TC G5FF000FF09ABCDE01807F3CC35AEE10FA", 2, {"bad hex digit 'G' at position 1"}},
        {"put TD", 2, {"usage: vek [options] put CODE TEXT"}},
        {"get RC", 0, {std::string(kHigh) + "\n"}},
        {"settings", 0,
         {"nibble form", "     0   A5  165", "     1   FF  255", "     2   00    0", "    16   FA  250",
          std::string("hex: ") + kHigh}},
        {"settings extra", 2, {"takes no arguments"}},
        {"flag CAtext", 0, {"CAtext acknowledged"}, [](const auto& s) { EXPECT_EQ(s.flags.at('A'), "text"); }},
        {"flag CV", 0, {}, [](const auto& s) { EXPECT_EQ(s.flags.at('V'), ""); }},
        {"flag CD", 2, {"'CD' not accepted"}, [](const auto& s) { EXPECT_EQ(s.flags.size(), 2u); }},
        {"flag", 2, {"usage"}},
        {"ramtest", 0, {"memory test started"}, [](const auto& s) { EXPECT_EQ(s.memory_tests, 1u); }},
        {"ramtest now", 2, {"takes no arguments"}},
        {"scan", 0, {"4006381333931\n"}},
        {"amble", 0, {"pre-amble:  \"HEAD\"", "post-amble: \"TAIL\""}},
        {"amble --set ABCDEFGHIJ KLMNOPQRSTU", 0, {"\"ABCDEFGHIJ\"", "\"KLMNOPQRSTU\""},
         [](const auto& s) {
             EXPECT_EQ(s.amble1, "ABCDEFGHIJ");
             EXPECT_EQ(s.amble2, "KLMNOPQRSTU");
         }},
        {"amble --set \"\" \"\"", 0, {"pre-amble:  \"\""}, [](const auto& s) { EXPECT_EQ(s.amble1, ""); }},
        {"amble --set ABCDEFGHIJK x", 2, {"PRE too long: 11 characters, at most 10"}},
        {"amble --set x ABCDEFGHIJKL", 2, {"POST too long: 12 characters, at most 11"}},
        {"amble --set x", 2, {"usage: vek [options] amble [--set PRE POST]"}},
        {"amble PRE POST", 2, {"usage"}},
    };
    Run_Rows(rows);
    // Refusals by code and usage errors never reached the terminal.
    const auto commands = term().Commands();
    // std::count compares whole entries, so the accepted date writes, which also begin with CD, do
    // not count. A refused text that had been sent would be listed as CD with its 14 characters.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "CD12345678901234"), 0);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "CD"), 0);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "RQ"), 0);
}

TEST_F(CommandsCli, SettingsOnARawSevenBitTerminal) {
    // The terminal is set to 7 data bits, so each row passes --data-bits 7 to match it. The ramp
    // ends at 0x70, printed as 112 in the settings table.
    Serve({Base_State(SettingsForm::Raw, Ramp(0x40, 0x03)), {}, false, 9600, 7});
    const Settings low = {0x7F, 0x00, 0x41, 0x0F, 0x3C, 0x5A, 0x25, 0x6E, 0x01,
                          0x40, 0x7E, 0x3F, 0x30, 0x2A, 0x55, 0x10, 0x7A};
    // The trace row shows the same RC request as on the nibble terminal, 02 52 43 03 being STX R C
    // ETX; the form shows in the reply, not in the request.
    const std::vector<Row> rows = {
        {"--data-bits 7 settings", 0, {"raw form", "     0   40   64", "    16   70  112"}},
        {"--data-bits 7 put TC 7F00410F3C5A256E01407E3F302A55107A", 0, {"written in raw form"},
         [&](const auto& s) { EXPECT_EQ(s.settings, low); }},
        {"--data-bits 7 get RC", 0, {"7F00410F3C5A256E01407E3F302A55107A\n"}},
        {"--data-bits 7 --trace settings", 0, {"raw form", "host > 05", "host > 02 52 43 03"}},
    };
    Run_Rows(rows);
}

TEST_F(CommandsCli, HelpForEachSubcommand) {
    const Run_Result all = Run_Vek("--help");
    EXPECT_EQ(all.status, 0);
    struct Help {
        const char* sub;
        const char* usage;
    };
    const Help helps[] = {{"get", "get CODE"},           {"put", "put CODE TEXT"}, {"flag", "flag CODE"},
                          {"ramtest", "ramtest"},        {"scan", "scan"},         {"amble", "amble [--set PRE POST]"},
                          {"settings", "settings"}};
    for (const Help& h : helps) {
        SCOPED_TRACE(h.sub);
        // The two spaces before the name and the one behind it tie the match to an entry in the
        // list of subcommands, so a longer word that contains the name does not pass for it.
        EXPECT_NE(all.out.find(std::string("  ") + h.sub + " "), std::string::npos) << all.out;
        const Run_Result r = Run_Vek(std::string(h.sub) + " --help");
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(std::string("usage: vek [options] ") + h.usage), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace vek::test
