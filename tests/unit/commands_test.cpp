// Requests by code: the command that goes on the wire for every accepted
// code, the codes and arguments that are refused, and failures part-way.
#include <functional>
#include <string>

#include "support/command_fixture.h"

namespace vek::test {
namespace {

using CommandsTest = CommandTest;
using Call = std::function<int()>;

// Thirteen characters are the longest text the TD write is shown to take. The accepted table sends
// them whole behind "CD", and the refused table adds one letter to reach 14.
const std::string k13 = "ABCDEFGHIJKLM";

// Each case scripts the terminal to accept the command and then send STX, text and ETX. The frame
// is compared with the code from the table, not with what the caller passed: "RDX" must go out as
// RD, because only the first two characters select the command and the rest is dropped.
TEST_F(CommandsTest, TextReadsSendTheLibrarysOwnCommand) {
    struct Case {
        const char* name;
        // The area is a parameter, so every case can write into its own freshly guarded one.
        std::function<int(char*)> call;
        const char* command;
    };
    const Case cases[] = {
        {"RD", [](char* out) { return VEK_Get_Data("RD", out); }, "RD"},
        {"RT", [](char* out) { return VEK_Get_Data("RT", out); }, "RT"},
        {"RX", [](char* out) { return VEK_Get_Data("RX", out); }, "RX"},
        {"characters after the code", [](char* out) { return VEK_Get_Data("RDX", out); }, "RD"},
        {"long tail", [](char* out) { return VEK_Get_Data("RTCM", out); }, "RT"},
        {"scan data", [](char* out) { return VEK_Scan_Data(out); }, "RS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online();
        // The reply holds 0xB0, a byte above the 7-bit range, to show that text is handed to the
        // caller unconverted. The space behind the escape ends it, as a hex digit there would be
        // taken into the same character.
        Terminal(Cat({kAccept, B({0x02}), B("12 \xB0 VALUE"), B({0x03})}));
        FencedArea out(256);
        EXPECT_EQ(c.call(out.text()), 1);
        // The single 0x06 after the frame is the host's acknowledgement of the reply. It belongs
        // to a read only; the writes below must not send it.
        EXPECT_EQ(Sent(), Cat({Frame(c.command), B({0x06})}));
        EXPECT_EQ(std::string(out.text()), "12 \xB0 VALUE");
        EXPECT_TRUE(out.Guards_Intact());
        // Nothing may be left queued, or the next request would take the rest of this reply for
        // its own answer.
        EXPECT_EQ(dev().Pending(), 0u);
    }
}

// VEK_Put_Data maps its code to another one and appends the text directly: "TD" with "0815"
// becomes CD0815, and "TIX" with "1" becomes CI1. VEK_Set_Flag sends its whole argument instead,
// so the characters after "CA" in "CA123 x" do reach the wire.
TEST_F(CommandsTest, WritesAndControlCommandsSendOneFrame) {
    struct Case {
        const char* name;
        Call call;
        std::string command;
    };
    const Case cases[] = {
        {"TD", [] { return VEK_Put_Data("TD", "0815"); }, "CD0815"},
        {"TI", [] { return VEK_Put_Data("TI", "ID 7"); }, "CIID 7"},
        {"TT", [] { return VEK_Put_Data("TT", "12:30:00"); }, "CT12:30:00"},
        {"empty text", [] { return VEK_Put_Data("TD", ""); }, "CD"},
        {"13 characters", [] { return VEK_Put_Data("TD", k13.c_str()); }, "CD" + k13},
        {"characters after the code", [] { return VEK_Put_Data("TIX", "1"); }, "CI1"},
        {"text bytes pass unchanged", [] { return VEK_Put_Data("TT", "\x01\xFF\x7F"); }, "CT\x01\xFF\x7F"},
        {"CA", [] { return VEK_Set_Flag("CA"); }, "CA"},
        {"CB", [] { return VEK_Set_Flag("CB"); }, "CB"},
        {"CC", [] { return VEK_Set_Flag("CC"); }, "CC"},
        {"CO", [] { return VEK_Set_Flag("CO"); }, "CO"},
        {"CP", [] { return VEK_Set_Flag("CP"); }, "CP"},
        {"CR", [] { return VEK_Set_Flag("CR"); }, "CR"},
        {"CS", [] { return VEK_Set_Flag("CS"); }, "CS"},
        {"CV", [] { return VEK_Set_Flag("CV"); }, "CV"},
        {"flag with parameter", [] { return VEK_Set_Flag("CA123 x"); }, "CA123 x"},
        {"memory test", [] { return VEK_Ram_Test(); }, "CM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online();
        Terminal(kAccept);
        EXPECT_EQ(c.call(), 1);
        EXPECT_EQ(Sent(), Frame(c.command));  // no reply is read or answered
    }
}

// Arguments are checked before the line is touched. Each refusal must return 0, send nothing,
// consume nothing and keep the last error, so a caller cannot tell a bad argument from a refusing
// terminal by the error code.
TEST_F(CommandsTest, RefusedRequestsSendAndReadNothing) {
    // Static, so that the lambdas can use it without a capture; an automatic array would have to
    // be captured by each of them.
    static char out[256];
    const std::string k14 = k13 + "N";
    const std::string amble10 = "0123456789";
    const std::string amble11 = "0123456789A";
    const std::pair<const char*, Call> cases[] = {
        {"get: lower case", [] { return VEK_Get_Data("rd", out); }},
        {"get: second lower case", [] { return VEK_Get_Data("Rd", out); }},
        {"get: empty", [] { return VEK_Get_Data("", out); }},
        {"get: one letter", [] { return VEK_Get_Data("R", out); }},
        {"get: unknown RS", [] { return VEK_Get_Data("RS", out); }},
        {"get: unknown RP", [] { return VEK_Get_Data("RP", out); }},
        {"get: put code", [] { return VEK_Get_Data("TD", out); }},
        {"get: null code", [] { return VEK_Get_Data(nullptr, out); }},
        {"get: null area", [] { return VEK_Get_Data("RD", nullptr); }},
        {"get: null settings area", [] { return VEK_Get_Data("RC", nullptr); }},
        {"put: lower case", [] { return VEK_Put_Data("td", "1"); }},
        {"put: unknown", [] { return VEK_Put_Data("TX", "1"); }},
        {"put: one letter", [] { return VEK_Put_Data("T", "1"); }},
        {"put: get code", [] { return VEK_Put_Data("RC", "1"); }},
        {"put: 14 characters", [k14] { return VEK_Put_Data("TD", k14.c_str()); }},
        {"put: far too long", [] { return VEK_Put_Data("TT", std::string(300, 'x').c_str()); }},
        {"put: null code", [] { return VEK_Put_Data(nullptr, "1"); }},
        {"put: null text", [] { return VEK_Put_Data("TD", nullptr); }},
        {"put: null settings", [] { return VEK_Put_Data("TC", nullptr); }},
        {"flag: CD", [] { return VEK_Set_Flag("CD"); }},
        {"flag: CM", [] { return VEK_Set_Flag("CM"); }},
        {"flag: CU", [] { return VEK_Set_Flag("CU"); }},
        {"flag: C alone", [] { return VEK_Set_Flag("C"); }},
        {"flag: empty", [] { return VEK_Set_Flag(""); }},
        {"flag: lower case", [] { return VEK_Set_Flag("ca"); }},
        {"flag: other first letter", [] { return VEK_Set_Flag("RA"); }},
        {"flag: null", [] { return VEK_Set_Flag(nullptr); }},
        {"scan: null", [] { return VEK_Scan_Data(nullptr); }},
        {"amble get: null first", [] { return VEK_Get_Amble(nullptr, out); }},
        {"amble get: null second", [] { return VEK_Get_Amble(out, nullptr); }},
        {"amble put: null first", [] { return VEK_Put_Amble(nullptr, ""); }},
        {"amble put: null second", [] { return VEK_Put_Amble("", nullptr); }},
        {"amble put: first of 11", [amble11] { return VEK_Put_Amble(amble11.c_str(), ""); }},
        {"amble put: second of 12", [amble11] { return VEK_Put_Amble("", (amble11 + "B").c_str()); }},
        {"amble put: both one too long", [amble10, amble11] {
             // The strings are 11 and 12 characters long. The temporaries live until the end of
             // the full expression, so both pointers stay valid during the call.
             return VEK_Put_Amble((amble10 + "X").c_str(), (amble11 + "X").c_str());
         }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        Fresh();
        // The terminal must be online here. Otherwise the requests with valid codes could fail for
        // that reason, which stores -7 and would hide whether the argument check worked.
        Online();
        Set_Last_Error(-9);  // a refusal leaves the stored code alone
        // One byte waits as bait. A request that got past the check would read it as the answer to
        // its ENQ, and the count below would drop to 0.
        dev().Push(0x06);
        EXPECT_EQ(call(), 0);
        EXPECT_TRUE(Sent().empty());
        EXPECT_EQ(dev().Pending(), 1u);
        EXPECT_EQ(VEK_Get_Last_Error(), -9);
    }
}

// The port is open but there was no handshake. Every request here has valid arguments, so the
// missing connection is the one reason left for it to fail.
TEST_F(CommandsTest, OfflineRequestsFailWithNotOnline) {
    // TC takes a block of 17 bytes through the text pointer, not a terminated string, so the
    // buffer must really hold all 17.
    const Bytes settings(17, 0x11);
    const std::pair<const char*, std::function<int(char*)>> cases[] = {
        {"RD", [](char* a) { return VEK_Get_Data("RD", a); }},
        {"RT", [](char* a) { return VEK_Get_Data("RT", a); }},
        {"RX", [](char* a) { return VEK_Get_Data("RX", a); }},
        {"RC", [](char* a) { return VEK_Get_Data("RC", a); }},
        {"TD", [](char*) { return VEK_Put_Data("TD", "1"); }},
        {"TI", [](char*) { return VEK_Put_Data("TI", "1"); }},
        {"TT", [](char*) { return VEK_Put_Data("TT", "1"); }},
        {"TC", [&settings](char*) { return VEK_Put_Data("TC", reinterpret_cast<const char*>(settings.data())); }},
        {"flag", [](char*) { return VEK_Set_Flag("CV"); }},
        {"memory test", [](char*) { return VEK_Ram_Test(); }},
        {"scan data", [](char* a) { return VEK_Scan_Data(a); }},
        {"amble read", [](char* a) { return VEK_Get_Amble(a, a + 16); }},
        {"amble write", [](char*) { return VEK_Put_Amble("A", "B"); }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        Fresh();
        Open();
        // Messages logged while opening are dropped here, since the comparison below allows
        // exactly one text, the one from the request itself.
        log.texts.clear();
        VEK_Remot_Set_Debug_On();
        FencedArea area(256);
        EXPECT_EQ(call(area.text()), 0);
        EXPECT_TRUE(Sent().empty());
        EXPECT_EQ(VEK_Get_Last_Error(), -7);
        EXPECT_EQ(log.texts, std::vector<std::string>{"Error Not Remote Online"});
        // Stricter than checking the guards: an offline read may not even store a terminator in
        // the caller's area.
        EXPECT_TRUE(area.Untouched());
        // Matters most for RC and TC, which deal with the settings: a failed attempt must not
        // leave a barcode form behind as if it were known.
        EXPECT_EQ(Barcode_Form(), kFormUnknown);
    }
}

// Every failure returns 0, and the stored code tells the kinds apart: 0 when the terminal answered
// but did not accept, -4 when it fell silent. The sent bytes show how far the exchange got.
TEST_F(CommandsTest, FailuresPartWay) {
    static char out[256];
    const Call query = [] { return VEK_Get_Data("RD", out); };
    const Call write = [] { return VEK_Put_Data("TI", "42"); };
    const Call flag = [] { return VEK_Set_Flag("CS"); };
    struct Case {
        const char* name;
        Call call;
        Bytes terminal;
        // Queues a silence behind the scripted bytes, so the next read after them times out.
        bool then_silent;
        Bytes sent;
        int error;
    };
    // With no answer to ENQ just 0x05 goes out, because the text waits for that answer. Once the
    // command is accepted, the host sends its 0x06 even if the reply is cut short or never comes.
    // The flag case answers 0x05, which shows that anything but ACK counts as a refusal, not just
    // NAK.
    const Case cases[] = {
        // A refused query reads no reply and answers none.
        {"query refused", query, B({0x06, 0x15}), false, Frame("RD"), 0},
        {"query silent at ENQ", query, Bytes{}, true, B({0x05}), -4},
        {"query silent after ETX", query, B({0x06}), true, Frame("RD"), -4},
        {"reply never comes", query, kAccept, true, Cat({Frame("RD"), B({0x06})}), -4},
        {"reply cut short", query, Cat({kAccept, B({0x02}), B("PAR")}), true, Cat({Frame("RD"), B({0x06})}), -4},
        {"write refused", write, B({0x06, 0x15}), false, Frame("CI42"), 0},
        {"write silent", write, B({0x06}), true, Frame("CI42"), -4},
        {"flag refused", flag, B({0x06, 0x05}), false, Frame("CS"), 0},
        {"memory test silent", [] { return VEK_Ram_Test(); }, B({0x06}), true, Frame("CM"), -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online();
        Terminal(c.terminal, c.then_silent);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(Sent(), c.sent);
        // "write refused" expects 0 right after a case that ended with -4, so the setup at the top
        // of the loop has to clear the stored code.
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
    }
}

}  // namespace
}  // namespace vek::test
