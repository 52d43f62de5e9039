// Every export as a careless or hostile host calls it: NULL, empty and 10 KB
// texts, numbers out of range, calls before open, after close, twice, and
// from inside each of the library's handlers. Each case has its defined
// result, the code it leaves, and what reached the line (often nothing).
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/command_fixture.h"
#include "support/temp_folder.h"
#include "support/upload_fixture.h"

namespace vek::test {
namespace {

const std::string kLong(10 * 1024, 'Z');           // refused wherever a code or a bounded text is expected
// The tail alone is 10 * 1024 = 10240 characters, so this text has 10242 and must arrive in the
// frame at that length.
const std::string kLongFlag = "CA" + kLong;         // a flag command takes any text behind its letters
const std::string kLongRead = "RX" + kLong;         // only the two letters of a read code count
const std::string kLongDesignator = "1" + kLong;    // only the first character of a designator counts

// The starting points differ in where a call fails. In Closed the commands stop at the online
// check with -7. In Closed_Late they pass that check, because the flag is still set, and fail
// later with -3 or -4 when a byte cannot be written or read.
enum class State {
    Closed,       // port set to the memory device, never opened
    Open,         // open, not online
    Online,       // open and online
    Closed_Late,  // online, then closed: the online flag stays, the port is gone
};

// A row is filled by position, and the last three members have defaults, so a row may stop after
// the code. A row that wants a check must also spell out the terminal's answer and the sent bytes,
// which is why many carry {} and Bytes{} in between.
struct Case {
    const char* name;
    State state;
    std::function<int()> call;
    int result;
    int code;                 // what VEK_Get_Last_Error gives afterwards
    Bytes terminal = {};      // what the terminal answers
    // The default is an empty byte list, not nullopt, so a row that says nothing about the line
    // demands that nothing was sent. Leaving the line unchecked has to be asked for with
    // std::nullopt.
    std::optional<Bytes> sent = Bytes{};  // exactly what the host sent; nullopt: not checked
    std::function<void()> check = {};
};

class HostileCallsTest : public UploadTest {
protected:
    // Returns void because ASSERT_* leaves the function it stands in with a plain return.
    void Enter(State state) {
        switch (state) {
            // Set_Comm opens the device once as a test and lets it go again, so the settings are
            // stored but no port is held.
            case State::Closed: ASSERT_EQ(VEK_Remot_Set_Comm("mem:line", 9600, 8, 0, 0), 1); break;
            case State::Open: Open(); break;
            case State::Online: Online(); break;
            case State::Closed_Late:
                Online();
                VEK_Remot_Close_Comm();
                break;
        }
        // Whatever the way into the state has written is dropped, so that Sent() later shows the
        // bytes of the case's own call.
        dev().Clear_Written();
        // A code left by the setup would be taken for the result of the call, so the state must
        // start with none.
        ASSERT_EQ(VEK_Get_Last_Error(), 0);
    }

    // Rows are independent of each other: every turn starts with Fresh(), a new folder, its own
    // state, its own answers and new output areas. The call comes next, then the code, the line
    // and the guards, and the row's own check is last.
    void Run(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Fresh();
            // Lives to the end of the turn, so a check can still look for out.csv before the
            // folder goes.
            TempFolder folder;  // any file a case writes lands here, and goes
            Enter(c.state);
            // Queued after Enter, so that going online cannot use up the answers meant for the
            // call under test.
            Push(c.terminal);
            // The rows capture these members by reference and ask for text() when they are called,
            // so the new areas are the ones written to. Their sizes are 256 bytes for a field or
            // an answer and 11 and 12 for the two ambles.
            out = GuardedArea(256);
            first = GuardedArea(11);
            second = GuardedArea(12);
            EXPECT_EQ(c.call(), c.result);
            // Fetched straight after the call and before the check, because a check may call the
            // library again and fetching a code also clears it.
            EXPECT_EQ(VEK_Get_Last_Error(), c.code);
            if (c.sent) {
                EXPECT_EQ(Sent(), *c.sent);
            }
            // Looked at for every row, also those that pass no area, so a write past the end shows
            // up whichever call made it.
            EXPECT_TRUE(out.Guards_Intact());
            EXPECT_TRUE(first.Guards_Intact());
            EXPECT_TRUE(second.Guards_Intact());
            if (c.check) c.check();
        }
    }

    GuardedArea out{256};
    GuardedArea first{11};
    GuardedArea second{12};
};

Bytes Frame_Bytes(const std::string& text) { return Frame(text); }

// The wire of a read answered with a text: frame, then the host's ACK.
Bytes Read_Sent(const std::string& code) { return Cat({Frame(code), B({0x06})}); }
// The terminal accepts the frame and then sends its text between STX (0x02) and ETX (0x03).
// Read_Sent is the host's half of the same exchange.
Bytes Text_Answer(const std::string& text) { return Cat({kAccept, B({0x02}), B(text), B({0x03})}); }

TEST_F(HostileCallsTest, NullArgumentsAreRefusedWithNoCodeAndNothingSent) {
    // Two typed null pointers, one for texts that are read and one for areas that are written. The
    // rows capture them by reference, which holds because Run finishes inside this test.
    const char* none = nullptr;
    char* area = nullptr;
    // No row starts in Closed, so a refusal cannot come from a missing port or from being offline,
    // which would leave -1 or -7. Code 0 shows that the argument itself was turned down. The calls
    // that go online by themselves start in Open, and the empty line shows that they refuse before
    // the handshake.
    Run({
        {"get data, no code", State::Online, [&] { return VEK_Get_Data(none, out.text()); }, 0, 0},
        {"get data, no area", State::Online, [&] { return VEK_Get_Data("RX", area); }, 0, 0},
        {"put data, no code", State::Online, [&] { return VEK_Put_Data(none, "1"); }, 0, 0},
        {"put data, no text", State::Online, [&] { return VEK_Put_Data("TD", none); }, 0, 0},
        {"set flag", State::Online, [&] { return VEK_Set_Flag(none); }, 0, 0},
        {"scan data", State::Online, [&] { return VEK_Scan_Data(area); }, 0, 0},
        {"get amble, first", State::Online, [&] { return VEK_Get_Amble(area, second.text()); }, 0, 0},
        {"get amble, second", State::Online, [&] { return VEK_Get_Amble(first.text(), area); }, 0, 0},
        {"put amble, first", State::Online, [&] { return VEK_Put_Amble(none, "b"); }, 0, 0},
        {"put amble, second", State::Online, [&] { return VEK_Put_Amble("a", none); }, 0, 0},
        {"upload", State::Online, [&] { return VEK_Upload(none); }, 0, 0},
        {"get field", State::Online, [&] { return VEK_Get_Field(area); }, 0, 0},
        {"resend", State::Online, [&] { return VEK_Upload_Resend(area); }, 0, 0},
        {"delete data", State::Online, [&] { return VEK_Upload_Deletedata(none); }, 0, 0},
        {"upload file, designator", State::Open, [&] { return VEK_Upload_File(none, "out.csv"); }, 0, 0},
        {"upload file, path", State::Open, [&] { return VEK_Upload_File("1", none); }, 0, 0},
        {"set comm", State::Open, [&] { return VEK_Remot_Set_Comm(none, 1200, 7, 0, 0); }, 0, 0, {}, Bytes{},
         [] { EXPECT_STREQ(Link().settings.port_name, "mem:line"); }},
        {"multi-drop set comm", State::Open, [&] { return VEK_Rs485_Set_Comm(none, 1200, 7, 0, 0); }, 0, 0, {},
         Bytes{}, [] { EXPECT_STREQ(Link().settings.port_name, "mem:line"); }},
        {"check id", State::Open, [&] { return VEK_Rs485_CheckID(area); }, 0, 0},
        {"download file", State::Open, [&] { return VEK_Download_File(none); }, 0, 0},
        {"download open file", State::Online, [&] { return VEK_Download_Openfile(none); }, 0, 0},
        {"free task", State::Open, [&] { return VEK_Download_Freetask(none); }, 0, 0},
        {"handlers: NULL with a context", State::Online,
         [&] {
             // A context without a handler has to be harmless. The 1 is the lambda's own value, so
             // the row says that both calls come back and leave no code.
             VEK_Set_Trace_Handler(nullptr, &out);
             VEK_Set_Progress_Handler(nullptr, &out);
             return 1;
         },
         1, 0},
    });
}

TEST_F(HostileCallsTest, EmptyTexts) {
    // Empty codes and designators are refused like NULL, with no code. An empty path counts as a
    // path that cannot be opened, so it leaves the code of the step that tried it: -8 for the
    // port, -20 for a task file, -11 for the output of an upload. The last two can therefore come
    // after a complete handshake. An empty value is valid: TD goes out as the bare frame CD.
    Run({
        {"get data", State::Online, [&] { return VEK_Get_Data("", out.text()); }, 0, 0},
        {"put data, code", State::Online, [&] { return VEK_Put_Data("", "1"); }, 0, 0},
        {"put data, text: an empty value is a value", State::Online, [&] { return VEK_Put_Data("TD", ""); }, 1, 0,
         kAccept, Frame_Bytes("CD")},
        {"set flag", State::Online, [&] { return VEK_Set_Flag(""); }, 0, 0},
        {"upload", State::Online, [&] { return VEK_Upload(""); }, 0, 0},
        {"delete data", State::Online, [&] { return VEK_Upload_Deletedata(""); }, 0, 0},
        {"upload file, designator", State::Open, [&] { return VEK_Upload_File("", "out.csv"); }, 0, 0, {}, Bytes{},
         [] { EXPECT_FALSE(std::filesystem::exists("out.csv")); }},
        // Online and the status read happen first; the file cannot be made.
        {"upload file, path", State::Open, [&] { return VEK_Upload_File("1", ""); }, 0, -11,
         Cat({Handshake_Answer(), Status_Answer(Status_Text(One_File(1, 1, 1)))}),
         Cat({Handshake(), Status_Request()})},
        {"set comm: no such port", State::Closed, [&] { return VEK_Remot_Set_Comm("", 9600, 8, 0, 0); }, 0, -8},
        {"download open file: no such file", State::Online, [&] { return VEK_Download_Openfile(""); }, 0, -20},
        {"download file: online, then no such file", State::Open, [&] { return VEK_Download_File(""); }, 0, -20,
         Handshake_Answer(), Handshake()},
        {"put amble: two empty texts", State::Online, [&] { return VEK_Put_Amble("", ""); }, 1, 0,
         Cat({kAccept, B({0x06})}), std::nullopt},
    });
}

TEST_F(HostileCallsTest, TenKilobyteTexts) {
    // Long texts meet three rules. Where a bounded text is wanted they are refused whole, with
    // nothing sent. Where the library needs only the first letters the tail is ignored: "RX" and
    // 10240 Z go out as RX, "1" and the same tail as CU1 or CE1. A flag command takes the tail as
    // its text and sends it uncut. Paths fail at the step that uses them, for an upload after the
    // handshake and the status read.
    Run({
        {"get data, code", State::Online, [&] { return VEK_Get_Data(kLong.c_str(), out.text()); }, 0, 0},
        // The library sends its own two letters, never the caller's tail.
        {"get data, read code with a tail", State::Online, [&] { return VEK_Get_Data(kLongRead.c_str(), out.text()); },
         1, 0, Text_Answer("S"), Read_Sent("RX")},
        {"put data, code", State::Online, [&] { return VEK_Put_Data(kLong.c_str(), "1"); }, 0, 0},
        {"put data, text: refused, never cut", State::Online, [&] { return VEK_Put_Data("TD", kLong.c_str()); }, 0, 0},
        {"set flag, code", State::Online, [&] { return VEK_Set_Flag(kLong.c_str()); }, 0, 0},
        {"set flag, text: sent whole", State::Online, [&] { return VEK_Set_Flag(kLongFlag.c_str()); }, 1, 0, kAccept,
         Frame_Bytes(kLongFlag)},
        {"put amble, first", State::Online, [&] { return VEK_Put_Amble(kLong.c_str(), "b"); }, 0, 0},
        {"put amble, second", State::Online, [&] { return VEK_Put_Amble("a", kLong.c_str()); }, 0, 0},
        {"upload: the first character is the designator", State::Online,
         [&] { return VEK_Upload(kLongDesignator.c_str()); }, 1, 0, kAccept, Frame_Bytes("CU1")},
        {"delete data", State::Online, [&] { return VEK_Upload_Deletedata(kLongDesignator.c_str()); }, 1, 0, kAccept,
         Frame_Bytes("CE1")},
        {"upload file, path too long for the system", State::Open,
         [&] { return VEK_Upload_File("1", kLong.c_str()); }, 0, -11,
         Cat({Handshake_Answer(), Status_Answer(Status_Text(One_File(1, 1, 1)))}),
         Cat({Handshake(), Status_Request()})},
        {"download open file: a task name is at most 12 characters", State::Online,
         [&] { return VEK_Download_Openfile(kLong.c_str()); }, 0, -20},
        {"free task: name refused after the handshake", State::Open,
         [&] { return VEK_Download_Freetask(kLong.c_str()); }, 0, -20, Handshake_Answer(), Handshake()},
        {"set comm: refused, settings kept", State::Open, [&] { return VEK_Remot_Set_Comm(kLong.c_str(), 1200, 7, 0, 0); },
         0, -8, {}, Bytes{}, [] {
             // The refused call also asked for 1200 baud and 7 data bits. Finding the old name
             // together with 9600 shows that none of its arguments was taken over.
             EXPECT_STREQ(Link().settings.port_name, "mem:line");
             EXPECT_EQ(Link().settings.baud_rate, 9600u);
         }},
    });
}

TEST_F(HostileCallsTest, NumbersOutOfRange) {
    // The numbers must be judged before they are narrowed: cut to eight bits, 264 becomes 8 and
    // 258 becomes 2, which both pass as settings. As 8 is also the value already stored, the data
    // bits alone would not betray such a cut. The result, the code -8 and the open count do, the
    // last because a served call would have opened the device a second time.
    const auto settings_kept = [] {
        EXPECT_EQ(Data_Bits_Setting(), 8);
        EXPECT_EQ(Link().settings.stop_bits, 0);
        EXPECT_EQ(Parity_Setting(), 0);
        EXPECT_EQ(mem::Device().open_count, 1);  // the first Set_Comm's test open only
    };
    Run({
        {"data bits 264", State::Closed, [] { return VEK_Remot_Set_Comm("mem:line", 9600, 264, 0, 0); }, 0, -8, {},
         Bytes{}, settings_kept},
        {"stop bits 258", State::Closed, [] { return VEK_Remot_Set_Comm("mem:line", 9600, 8, 258, 0); }, 0, -8, {},
         Bytes{}, settings_kept},
        {"parity -1", State::Closed, [] { return VEK_Remot_Set_Comm("mem:line", 9600, 8, 0, -1); }, 0, -8, {}, Bytes{},
         settings_kept},
        {"parity INT_MIN", State::Closed, [] { return VEK_Remot_Set_Comm("mem:line", 9600, 8, 0, INT_MIN); }, 0, -8,
         {}, Bytes{}, settings_kept},
        {"data bits INT_MAX", State::Closed, [] { return VEK_Remot_Set_Comm("mem:line", 9600, INT_MAX, 0, 0); }, 0, -8,
         {}, Bytes{}, settings_kept},
        {"baud 0: held, not configured", State::Closed,
         [] {
             // Set_Comm accepts a rate of 0, and the fault appears when the port is opened: the
             // device stays open but is not configured, with -8. The lambda returns 0 for "not
             // configured", and the check confirms that the device is held all the same.
             EXPECT_EQ(VEK_Remot_Set_Comm("mem:line", 0, 8, 0, 0), 1);
             VEK_Remot_Open_Comm();
             return Port_Configured() ? 1 : 0;
         },
         0, -8, {}, Bytes{}, [] { EXPECT_TRUE(mem::Device().is_open); }},
        {"wait time all ones: returns at once", State::Open, [] { return VEK_Wait_Time(0xFFFFFFFFu); }, 1, 0, {},
         Bytes{}, [] { EXPECT_EQ(mem::Device().timeouts.interval, 0xFFFFFFFFu); }},
        {"error texts for any number", State::Closed,
         [] {
             // -12 and -21 lie right behind -11 and -20, two codes the library does use, and 1
             // lies just above 0. The two limits of int guard against a table index worked out
             // from the number.
             for (int code : {INT_MIN, -12, -21, 1, INT_MAX}) {
                 EXPECT_STREQ(VEK_Error_Message(code), "Unknown error");
             }
             return 1;
         },
         1, 0},
    });
}

// Everything before the port was ever opened: refused with its code and
// nothing written anywhere. VEK_Remot_Offline opens the port itself.
TEST_F(HostileCallsTest, EveryExportBeforeOpen) {
    // The code tells how far a call came. Commands that need the terminal online stop with -7, and
    // calls that go online themselves stop with -1. The single steps of an upload do not ask for
    // the online flag: they try their control byte, which leaves -3, and where an answer is
    // awaited the silence then replaces it with -4. The download sections find no task file and
    // return 0 without a code.
    Run({
        {"online", State::Closed, [] { return VEK_Remot_Online(); }, 0, -1},
        {"offline opens the port and sends ESC", State::Closed, [] { return VEK_Remot_Offline(); }, 1, 0, {},
         B({0x1B})},
        {"close", State::Closed, [] { return VEK_Remot_Close_Comm(); }, 0, 0},
        {"wait time is stored", State::Closed, [] { return VEK_Wait_Time(5); }, 1, 0, {}, Bytes{},
         [] { EXPECT_EQ(Wait_Time_Setting(), 5u); }},
        {"get data", State::Closed, [&] { return VEK_Get_Data("RX", out.text()); }, 0, -7, {}, Bytes{},
         [&] { EXPECT_TRUE(out.Untouched()); }},
        {"put data", State::Closed, [] { return VEK_Put_Data("TD", "1"); }, 0, -7},
        {"set flag", State::Closed, [] { return VEK_Set_Flag("CA"); }, 0, -7},
        {"ram test", State::Closed, [] { return VEK_Ram_Test(); }, 0, -7},
        {"scan data", State::Closed, [&] { return VEK_Scan_Data(out.text()); }, 0, -7},
        {"get amble", State::Closed, [&] { return VEK_Get_Amble(first.text(), second.text()); }, 0, -7},
        {"put amble", State::Closed, [] { return VEK_Put_Amble("a", "b"); }, 0, -7},
        {"upload", State::Closed, [] { return VEK_Upload("1"); }, 0, -7},
        {"delete data", State::Closed, [] { return VEK_Upload_Deletedata("1"); }, 0, -7},
        // No port: the control byte fails (-3), the read is silence (-4).
        {"get field", State::Closed, [&] { return VEK_Get_Field(out.text()); }, 0, -4, {}, Bytes{},
         [&] { EXPECT_TRUE(out.Untouched()); }},
        {"resend", State::Closed, [&] { return VEK_Upload_Resend(out.text()); }, 0, -4},
        {"pause: always 1, its ENQ failed", State::Closed, [] { return VEK_Upload_Pause(); }, 1, -3},
        {"continue", State::Closed, [] { return VEK_Upload_Continue(); }, 1, 0},
        {"terminate", State::Closed, [] { return VEK_Upload_Terminate(); }, 0, -4},
        {"finish: its ACK never left", State::Closed, [] { return VEK_Upload_Finish(); }, 0, -3},
        {"upload file", State::Closed, [] { return VEK_Upload_File("1", "out.csv"); }, 0, -1, {}, Bytes{},
         [] { EXPECT_FALSE(std::filesystem::exists("out.csv")); }},
        // No task file open: the transfers send nothing.
        {"download barcode", State::Closed, [] { return VEK_Download_Barcode(); }, 0, 0},
        {"download forms", State::Closed, [] { return VEK_Download_Dataform(); }, 0, 0},
        {"download variables", State::Closed, [] { return VEK_Download_Variable(); }, 0, 0},
        {"download constants", State::Closed, [] { return VEK_Download_Constant(); }, 0, 0},
        {"download procedures", State::Closed, [] { return VEK_Download_Procdure(); }, 0, 0},
        {"download tables", State::Closed, [] { return VEK_Download_Table(); }, 0, 0},
        {"download check", State::Closed, [] { return VEK_Download_Checkdata(); }, 0, -7},
        {"download clearing", State::Closed, [] { return VEK_Download_Deletedata(); }, 0, -7},
        {"download finish", State::Closed, [] { return VEK_Download_Finish(); }, 1, 0},
        {"download file", State::Closed, [] { return VEK_Download_File("task.tsk"); }, 0, -1},
        {"free task", State::Closed, [] { return VEK_Download_Freetask("free.txt"); }, 0, -1},
    });
}

// Closed after going online: the online flag stays, but no byte reaches a
// port that is gone, and nothing waits.
TEST_F(HostileCallsTest, EveryExportAfterClose) {
    // A failed write must not bring the port back. VEK_Remot_Offline is the call that opens a
    // closed port by itself, and it is not among these rows.
    const auto no_port = [] { EXPECT_FALSE(mem::Device().is_open); };
    // Compare the same calls before the first open: get data, set flag and upload gave -7 there
    // and give -4 here, because the online flag lets them through to the line. Finish gives -3 in
    // both places, as it does not depend on the flag. Going online and the file upload need an
    // open port first and still stop at -1.
    Run({
        {"get data: the frame's bytes fail", State::Closed_Late, [&] { return VEK_Get_Data("RX", out.text()); }, 0, -4,
         {}, Bytes{}, no_port},
        {"set flag: frame never written", State::Closed_Late, [] { return VEK_Set_Flag("CA"); }, 0, -4, {}, Bytes{},
         no_port},
        {"upload", State::Closed_Late, [] { return VEK_Upload("1"); }, 0, -4, {}, Bytes{}, no_port},
        {"get field", State::Closed_Late, [&] { return VEK_Get_Field(out.text()); }, 0, -4, {}, Bytes{}, no_port},
        {"terminate", State::Closed_Late, [] { return VEK_Upload_Terminate(); }, 0, -4, {}, Bytes{}, no_port},
        {"finish", State::Closed_Late, [] { return VEK_Upload_Finish(); }, 0, -3, {}, Bytes{}, no_port},
        {"online", State::Closed_Late, [] { return VEK_Remot_Online(); }, 0, -1, {}, Bytes{}, no_port},
        {"upload file", State::Closed_Late, [] { return VEK_Upload_File("1", "out.csv"); }, 0, -1, {}, Bytes{},
         [] { EXPECT_FALSE(std::filesystem::exists("out.csv")); }},
        {"close again", State::Closed_Late, [] { return VEK_Remot_Close_Comm(); }, 0, 0, {}, Bytes{}, no_port},
    });
}

TEST_F(HostileCallsTest, EveryExportTwice) {
    // The terminal's three answers to one handshake; two handshakes in a row need them twice.
    const Bytes hs = B({0x06, 0x07, 0x06});
    // Most rows add up the two return values, so 2 means that both calls succeeded and 0 that
    // neither did. The line shows whether the second call really acted: offline, pause and finish
    // write their byte again, and a second upload sends its frame CU1 again.
    Run({
        {"open twice: the second does nothing", State::Open,
         [] {
             // State::Open has opened the port already, so the count stays at 2 unless this call
             // opens it once more.
             VEK_Remot_Open_Comm();
             return mem::Device().open_count;
         },
         2, 0},  // the test open of Set_Comm and the one open
        {"close twice", State::Open, [] { return VEK_Remot_Close_Comm() + VEK_Remot_Close_Comm(); }, 0, 0, {}, Bytes{},
         [] { EXPECT_FALSE(mem::Device().is_open); }},
        {"online twice", State::Open, [] { return VEK_Remot_Online() + VEK_Remot_Online(); }, 2, 0, Cat({hs, hs}),
         Cat({Handshake(), Handshake()})},
        {"offline twice", State::Online, [] { return VEK_Remot_Offline() + VEK_Remot_Offline(); }, 2, 0, {},
         B({0x1B, 0x1B})},
        {"set comm twice while open: the held port stays", State::Open,
         [] { return VEK_Remot_Set_Comm("mem:line", 9600, 8, 0, 0) + VEK_Remot_Set_Comm("mem:line", 9600, 8, 0, 0); },
         0, -8, {}, Bytes{}, [] { EXPECT_TRUE(Port_Configured()); }},
        {"pause twice: two ENQ", State::Online, [] { return VEK_Upload_Pause() + VEK_Upload_Pause(); }, 2, 0, {},
         B({0x05, 0x05})},
        {"finish twice", State::Online, [] { return VEK_Upload_Finish() + VEK_Upload_Finish(); }, 2, -4, {},
         B({0x06, 0x06})},
        {"upload twice: the second starts again", State::Online,
         [] { return VEK_Upload("1") + VEK_Upload("1"); }, 2, 0, Cat({kAccept, kAccept}),
         Cat({Frame("CU1"), Frame("CU1")})},
        {"error twice: fetched once", State::Open,
         [] {
             // Going online on a closed port leaves a known code, -1, without any answer from the
             // terminal.
             VEK_Remot_Close_Comm();
             (void)VEK_Remot_Online();  // -1
             return VEK_Get_Last_Error() * 10 + VEK_Get_Last_Error();
         },
         -10, 0},
        {"task file opened twice: the first is closed, the second held", State::Online,
         [] {
             // Binary mode keeps the LF as it is, where text mode on Windows would write CR LF.
             // The relative name lands in the folder that Run made for this row.
             std::FILE* f = std::fopen("T.TSK", "wb");
             std::fputs("###TASKFILE\n", f);
             std::fclose(f);
             // Both opens must return 1 although the first was not finished by the caller. The
             // second stream is still held afterwards, and the row's check releases it before the
             // folder is removed.
             return VEK_Download_Openfile("T.TSK") + VEK_Download_Openfile("T.TSK");
         },
         2, 0, {}, Bytes{}, [] { EXPECT_EQ(VEK_Download_Finish(), 1); }},
        {"download finish twice, nothing open", State::Online,
         [] { return VEK_Download_Finish() + VEK_Download_Finish(); }, 2, 0},
        {"debug on twice, off twice", State::Open,
         [] {
             return VEK_Remot_Set_Debug_On() + VEK_Remot_Set_Debug_On() + VEK_Remot_Set_Debug_Off() +
                    VEK_Remot_Set_Debug_Off();
         },
         4, 0, {}, Bytes{}, [] { EXPECT_FALSE(Debug_On()); }},
    });
}

// A regular file named as the port never receives a byte.
TEST_F(HostileCallsTest, FileNamedAsThePortIsNeverWritten) {
    TempFolder folder;
    const std::string path = (folder.path() / "data.csv").string();
    // The content is known in full, so the comparison at the end would show a byte added as well
    // as one overwritten.
    folder.Write("data.csv", "id,name\n");
    // The name is refused when it is set, and nothing may be held for it.
    EXPECT_EQ(VEK_Remot_Set_Comm(path.c_str(), 9600, 8, 0, 0), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    // Opening after the refused Set_Comm must not fall back on the file: it leaves -8 again, and
    // no port is held.
    VEK_Remot_Open_Comm();
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_FALSE(Port_Held());
    char area[256];
    // These three do not wait for the online flag. Pause and get field try to write a control byte
    // even on a closed port, and offline tries to open the port first, so they are the calls that
    // could reach the file.
    VEK_Upload_Pause();
    VEK_Get_Field(area);
    VEK_Remot_Offline();
    EXPECT_EQ(folder.Read("data.csv"), "id,name\n");
}

// ---- From inside each handler ----

// Every export, with arguments that would act if the call were served.
struct Exports {
    struct Entry {
        const char* name;
        std::function<int()> call;
        // The value the row gives when the library turns the call away, 0 in every row. The three
        // static texts are answered even from inside, so their lambdas turn a non-null pointer
        // into that same 0.
        int refused;
    };
    std::vector<Entry> all;
    char area[256] = {};
    // Holds "1" at the start because the same area serves as the id for VEK_Rs485_CheckID and as
    // the first amble for VEK_Get_Amble.
    char first[11] = "1";
    char second[12] = {};
    std::vector<std::string> failures;

    // These do nothing, and that makes them useful as bait: were one installed from inside, the
    // host's counting handler would no longer be called and its count would fall behind that of
    // the quiet run.
    static void VEK_CALL Quiet_Trace(void*, int, const unsigned char*, std::size_t, std::uint64_t) {}
    static void VEK_CALL Quiet_Message(void*, const char*) {}
    static void VEK_CALL Quiet_Progress(void*, long, long) {}

    Exports() {
        constexpr int kVoid = 7;  // what a served void export is taken as
        // The arguments are chosen so that a served call leaves a trace in Outcome: another port
        // name, a wait time of 5, a file inner.csv, more bytes on the line. VEK_Get_Last_Error
        // would hand over and clear a code that the outer call has left. Debug goes on and then
        // off, so serving both shows in the message scenario, where it was on before.
        all = {
            {"VEK_Get_Last_Error", [] { return VEK_Get_Last_Error(); }, 0},
            {"VEK_Remot_Set_Debug_On", [] { return VEK_Remot_Set_Debug_On(); }, 0},
            {"VEK_Remot_Set_Debug_Off", [] { return VEK_Remot_Set_Debug_Off(); }, 0},
            // Static texts: answered from inside as well.
            {"VEK_Error_Message", [] { return VEK_Error_Message(-4) != nullptr ? 0 : 1; }, 0},
            {"VEK_Version", [] { return VEK_Version() != nullptr ? 0 : 1; }, 0},
            {"VEK_System_Error_Message", [] { return VEK_System_Error_Message() != nullptr ? 0 : 1; }, 0},
            {"VEK_Set_Message_Handler",
             [] {
                 // The export returns nothing, so this row cannot fail by its value. Whether the
                 // handler was replaced is seen from the number of handler calls in the finished
                 // scenario.
                 VEK_Set_Message_Handler(&Quiet_Message, nullptr);
                 return 0;
             },
             0},
            {"VEK_Set_Trace_Handler",
             [] {
                 VEK_Set_Trace_Handler(&Quiet_Trace, nullptr);
                 return 0;
             },
             0},
            {"VEK_Set_Progress_Handler",
             [] {
                 VEK_Set_Progress_Handler(&Quiet_Progress, nullptr);
                 return 0;
             },
             0},
            {"VEK_Remot_Set_Comm", [] { return VEK_Remot_Set_Comm("mem:other", 1200, 7, 2, 2); }, 0},
            {"VEK_Remot_Open_Comm",
             [] {
                 VEK_Remot_Open_Comm();
                 return kVoid - 7;
             },
             0},
            {"VEK_Remot_Close_Comm", [] { return VEK_Remot_Close_Comm(); }, 0},
            {"VEK_Wait_Time", [] { return VEK_Wait_Time(5); }, 0},
            {"VEK_Remot_Online", [] { return VEK_Remot_Online(); }, 0},
            {"VEK_Remot_Offline", [] { return VEK_Remot_Offline(); }, 0},
            {"VEK_Get_Data", [this] { return VEK_Get_Data("RX", area); }, 0},
            {"VEK_Put_Data", [] { return VEK_Put_Data("TD", "1"); }, 0},
            {"VEK_Set_Flag", [] { return VEK_Set_Flag("CA"); }, 0},
            {"VEK_Ram_Test", [] { return VEK_Ram_Test(); }, 0},
            {"VEK_Scan_Data", [this] { return VEK_Scan_Data(area); }, 0},
            {"VEK_Get_Amble", [this] { return VEK_Get_Amble(first, second); }, 0},
            {"VEK_Put_Amble", [] { return VEK_Put_Amble("a", "b"); }, 0},
            {"VEK_Upload", [] { return VEK_Upload("1"); }, 0},
            {"VEK_Get_Field", [this] { return VEK_Get_Field(area); }, 0},
            {"VEK_Upload_Pause", [] { return VEK_Upload_Pause(); }, 0},
            {"VEK_Upload_Continue", [] { return VEK_Upload_Continue(); }, 0},
            {"VEK_Upload_Terminate", [] { return VEK_Upload_Terminate(); }, 0},
            {"VEK_Upload_Finish", [] { return VEK_Upload_Finish(); }, 0},
            {"VEK_Upload_Resend", [this] { return VEK_Upload_Resend(area); }, 0},
            {"VEK_Upload_Deletedata", [] { return VEK_Upload_Deletedata("1"); }, 0},
            {"VEK_Upload_File", [] { return VEK_Upload_File("1", "inner.csv"); }, 0},
            {"VEK_Download_Barcode", [] { return VEK_Download_Barcode(); }, 0},
            {"VEK_Download_Dataform", [] { return VEK_Download_Dataform(); }, 0},
            {"VEK_Download_Variable", [] { return VEK_Download_Variable(); }, 0},
            {"VEK_Download_Constant", [] { return VEK_Download_Constant(); }, 0},
            {"VEK_Download_Procdure", [] { return VEK_Download_Procdure(); }, 0},
            {"VEK_Download_Table", [] { return VEK_Download_Table(); }, 0},
            {"VEK_Download_File", [] { return VEK_Download_File("inner.tsk"); }, 0},
            {"VEK_Download_Openfile", [] { return VEK_Download_Openfile("inner.tsk"); }, 0},
            {"VEK_Download_Checkdata", [] { return VEK_Download_Checkdata(); }, 0},
            {"VEK_Download_Deletedata", [] { return VEK_Download_Deletedata(); }, 0},
            {"VEK_Download_Finish", [] { return VEK_Download_Finish(); }, 0},
            {"VEK_Download_Freetask", [] { return VEK_Download_Freetask("inner.tsk"); }, 0},
            {"VEK_Rs485_Set_Comm", [] { return VEK_Rs485_Set_Comm("mem:other", 1200, 7, 2, 2); }, 0},
            {"VEK_Rs485_MDropStart", [] { return VEK_Rs485_MDropStart(); }, 0},
            {"VEK_Rs485_CheckID", [this] { return VEK_Rs485_CheckID(first); }, 0},
        };
    }
    // Runs through the whole list on each hit, so one deviation may be listed many times, for
    // example as "VEK_Upload gave 1". It goes on after a deviation, so that one run names all the
    // exports concerned.
    void Call_All() {
        for (const Entry& e : all) {
            const int r = e.call();
            if (r != e.refused) failures.push_back(std::string(e.name) + " gave " + std::to_string(r));
        }
    }
};

// One handler of the host: counts its calls and, when armed, calls every
// export from inside.
struct Hostile {
    // A member by value, built in place together with the struct. The library gets the address of
    // the Hostile object as context, so the object must outlive its registration and must not be
    // moved.
    Exports exports;
    bool armed = false;
    int calls = 0;
    // Counts before looking at armed, so a quiet run and a hostile one have comparable totals.
    // Nothing here stops a nested hit: it is the library's refusal that keeps a call from inside
    // from reaching this handler again.
    void Hit() {
        ++calls;
        if (armed) exports.Call_All();
    }
    // The library takes a plain function and a context, so the object travels as ctx and is cast
    // back here. What was traced does not matter, just that the handler ran.
    static void VEK_CALL On_Trace(void* ctx, int, const unsigned char*, std::size_t, std::uint64_t) {
        static_cast<Hostile*>(ctx)->Hit();
    }
    static void VEK_CALL On_Message(void* ctx, const char*) { static_cast<Hostile*>(ctx)->Hit(); }
    static void VEK_CALL On_Progress(void* ctx, long, long) { static_cast<Hostile*>(ctx)->Hit(); }
};

// What a scenario left behind, to compare a quiet run with a hostile one.
struct Outcome {
    int result = 0;
    int code = 0;
    Bytes sent;
    int handler_calls = 0;
    std::string port_name;
    std::uint32_t wait_time = 0;
    bool configured = false;
    bool online = false;
    bool debug = false;
    // True when the upload started from inside has created its own output file, inner.csv.
    bool inner_file = false;
    std::string output;
};

enum class Handler { Trace, Message, Progress };

class FromInsideHandlersTest : public UploadTest {
protected:
    // Runs one outer call that is sure to reach the chosen handler, first without and then with
    // the calls from inside. Both runs take the same path up to the handler, so a difference
    // between the two outcomes comes from the exports called there.
    Outcome Scenario(Handler which, bool armed) {
        Fresh();
        TempFolder folder;
        folder.Write("UPLOAD.SET", "',' CR Yes\n");
        // A task file the calls from inside would download if served.
        folder.Write("inner.tsk", "###TASKFILE\n");
        // On the stack of this function, and its address is handed to the library below.
        Hostile hostile;
        hostile.armed = armed;
        Open();
        int result = 0;
        switch (which) {
            case Handler::Trace:
                // Installed once the port is open, so the calls counted are those of the
                // handshake. A complete handshake moves six bytes, three each way, which gives the
                // handler something to see.
                VEK_Set_Trace_Handler(&Hostile::On_Trace, &hostile);
                dev().Push({0x06, 0x07, 0x06});
                result = VEK_Remot_Online();
                break;
            case Handler::Message:
                // Silence after ENQ makes the handshake fail with "Read Time Out", and with debug
                // on that text goes to the message handler. The outer call thus returns 0, and its
                // code -4 must survive what the handler does.
                VEK_Remot_Set_Debug_On();
                VEK_Set_Message_Handler(&Hostile::On_Message, &hostile);
                dev().Push_Silence();
                result = VEK_Remot_Online();
                break;
            case Handler::Progress:
                // Progress needs a real transfer: handshake, status, the accepted upload frame,
                // then the texts H, a and b. The silence behind them is the last thing the library
                // meets on the line.
                VEK_Set_Progress_Handler(&Hostile::On_Progress, &hostile);
                Push(Cat({Handshake_Answer(), Status_Answer(Status_Text(One_File(1, 2, 1))), kAccept, Counted("H"),
                          Counted("a"), Counted("b")}));
                dev().Push_Silence();
                result = VEK_Upload_File("1", "out.csv");
                break;
        }
        // Everything is read after the outer call has returned, when the exports are served again.
        // The code is fetched once, since a second fetch would find 0.
        Outcome o;
        o.result = result;
        o.sent = Sent();
        o.handler_calls = hostile.calls;
        o.port_name = Link().settings.port_name;
        o.wait_time = Wait_Time_Setting();
        o.configured = Port_Configured();
        o.online = Is_Online();
        o.debug = Debug_On();
        o.inner_file = folder.Exists("inner.csv");
        // Read while the folder still exists. What the calls from inside might have added to or
        // cut from the host's file would show up here.
        o.output = folder.Read("out.csv");
        o.code = VEK_Get_Last_Error();
        // The two registrations hold the address of the local object, which ends with this
        // function.
        VEK_Set_Trace_Handler(nullptr, nullptr);
        VEK_Set_Progress_Handler(nullptr, nullptr);
        // Checked here and not inside the handler, so that the full list is printed with the
        // scenario it belongs to. In a quiet run the list stays empty because Call_All is not
        // reached.
        EXPECT_TRUE(hostile.exports.failures.empty()) << ::testing::PrintToString(hostile.exports.failures);
        return o;
    }
};

TEST_F(FromInsideHandlersTest, EveryExportFromInsideEveryHandlerIsRefusedAndChangesNothing) {
    for (Handler which : {Handler::Trace, Handler::Message, Handler::Progress}) {
        SCOPED_TRACE(which == Handler::Trace ? "trace" : which == Handler::Message ? "message" : "progress");
        // The quiet run is the yardstick: no expected values are written down, so a change in the
        // number of trace or progress calls needs no change here.
        const Outcome quiet = Scenario(which, false);
        const Outcome hostile = Scenario(which, true);
        // Without this the comparison could pass for nothing, as a handler that is not reached
        // makes both runs equal. One check is enough, since the hostile count must match this one.
        ASSERT_GT(quiet.handler_calls, 0);
        EXPECT_EQ(hostile.result, quiet.result);
        // A call to VEK_Get_Last_Error served from inside would have taken the code away, and the
        // outer caller would find 0 in place of -4.
        EXPECT_EQ(hostile.code, quiet.code);
        // A command served from inside would put its frame between the bytes of the running
        // exchange.
        EXPECT_EQ(hostile.sent, quiet.sent);
        EXPECT_EQ(hostile.handler_calls, quiet.handler_calls);  // no handler was replaced from inside
        EXPECT_EQ(hostile.port_name, quiet.port_name);
        EXPECT_EQ(hostile.wait_time, quiet.wait_time);
        EXPECT_EQ(hostile.configured, quiet.configured);
        EXPECT_EQ(hostile.online, quiet.online);
        EXPECT_EQ(hostile.debug, quiet.debug);
        // Checked against false and not against the quiet run, since this file must not exist in
        // either case.
        EXPECT_FALSE(hostile.inner_file);
        EXPECT_EQ(hostile.output, quiet.output);
    }
}

}  // namespace
}  // namespace vek::test
