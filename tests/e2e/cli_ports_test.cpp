// The vek tool's ports from the user's side: where the port comes from,
// the option spellings, and every way a port fails, each with its exit
// status and the words on stderr.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fake_serial_root.h"
#include "support/run_command.h"
#include "support/sim_terminal.h"
#include "support/temp_folder.h"
#include "terminal.h"
#include "vek/vek.h"

namespace vek::test {
namespace {

#ifdef VEK_CLI_EXE
// One row of a test table: a shell command and what its run must show. The rows fill it by
// position, so a new field belongs at the end, with a default, or the existing rows would shift or
// stop compiling.
struct Case {
    const char* name;
    // The shell parses this text, so a row may hold quotes, redirections, pipes and variable
    // assignments in front of the command.
    std::string command;  // a shell command line; @PORT@ stands for the terminal's port
    // Compared exactly. In the tables here 2 goes with arguments refused, such as a wait of
    // 3600001, and 1 with, for example, a port that cannot be opened.
    int status;
    // Each entry must occur somewhere in the output, as a plain substring and in no particular
    // order. @PORT@ is replaced here as well, so a message that names the device can be checked.
    std::vector<std::string> says;
    // Searched for as written: @PORT@ is not replaced in these. A row that leaves the field out
    // forbids nothing beyond what Run_Cases forbids for every row.
    std::vector<std::string> never = {};  // words that must not show
};

// Works on its own copy of the text, so the table rows stay as written and can be shown unchanged.
// Text without the mark comes back as it was.
std::string Replace_Port(std::string text, const std::string& port) {
    const std::string mark = "@PORT@";
    // The search goes on behind the inserted port, so a port that held the mark itself could not
    // loop for ever. With "-p @PORT@ status" and the port "/dev/pts/7", the mark is found at 3,
    // ten characters replace it, and the next search starts at 13.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + port.size())) {
        text.replace(at, mark.size(), port);
    }
    return text;
}

class CliPortsTest : public ::testing::Test {
protected:
    // Runs the rows in order, each as a shell command of its own. The checks are EXPECTs, so a
    // failing row is reported and the rest still run. A terminal named by the port must outlive
    // this call.
    void Run_Cases(const std::vector<Case>& cases, const std::string& port) {
        for (const Case& c : cases) {
            // Adds the row's name to every failure inside this pass of the loop; without it all
            // rows would report the same source line.
            SCOPED_TRACE(c.name);
            const std::string command = Replace_Port(c.command, port);
            const Run_Result r = Run_Shell(command);
            EXPECT_EQ(r.status, c.status) << command << "\n" << r.out;
            for (const std::string& said : c.says) {
                const std::string word = Replace_Port(said, port);
                EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
            }
            for (const std::string& word : c.never) {
                EXPECT_EQ(r.out.find(word), std::string::npos) << word << "\n" << r.out;
            }
            // The tool's own words never call a device a COM port, and a
            // hang-up is never told with the text of a failed send.
            EXPECT_EQ(r.out.find("COM port"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Error Send Char"), std::string::npos) << r.out;
            // Nothing the tool prints acts on the terminal it is shown in:
            // names given with control bytes come out escaped.
            const auto control = std::find_if(r.out.begin(), r.out.end(), [](char ch) {
                // Where char is signed, a byte such as 0xC3 is negative and would pass for a
                // control byte below 0x20. The cast keeps the UTF-8 letters that some messages
                // quote from failing the check.
                const auto b = static_cast<unsigned char>(ch);
                // Newline is the one control byte let through, so a tab or carriage return in the
                // output fails the row too. DEL (0x7F) lies above the printable range and needs
                // its own test.
                return (b < 0x20 && b != '\n') || b == 0x7F;
            });
            EXPECT_EQ(control, r.out.end()) << "a raw control byte in\n" << r.out;
        }
    }
    // Removes any VEK_PORT inherited from the environment of the test run; otherwise the "no port"
    // row could find a port. Rows that test the variable build their command from VEK_CLI_EXE
    // instead.
    const std::string vek_ = std::string("env -u VEK_PORT ") + VEK_CLI_EXE;
};

// One simulated terminal serves all rows that name @PORT@. The row where --port beats VEK_PORT
// sets the variable to a device that does not exist, so status 0 and "terminal online" can only
// come from the option.
TEST_F(CliPortsTest, WhereThePortComesFromAndHowItIsSpelled) {
    SimTerminal term({sim::Sample_State(2, 2)});
    // ASSERT leaves the test at once: without a terminal there is no path to put in place of
    // @PORT@, and the rows would fail for the wrong reason.
    ASSERT_TRUE(term.Started());
    // Some literals are split after a hex escape, as in "\x1b" "7", because \x takes in every hex
    // digit that follows and would swallow the 7. Positions in the expected messages count from 1,
    // and in characters: the five umlauts are ten bytes in UTF-8, yet character 1 is shown as a
    // whole letter.
    const std::vector<Case> cases = {
        {"no port", vek_ + " status", 2, {"--port", "VEK_PORT", "--port sim"}},
        {"VEK_PORT", std::string("VEK_PORT=@PORT@ ") + VEK_CLI_EXE + " -w 500 status", 0, {"terminal online"}},
        {"--port beats VEK_PORT", std::string("VEK_PORT=/nonexistent/tty ") + VEK_CLI_EXE + " --port @PORT@ status", 0,
         {"terminal online"}},
        {"--port sim", vek_ + " --port sim -w 500 status", 0, {"built-in simulated terminal", "ORDERS"}},
        {"-p", vek_ + " -p @PORT@ -w 500 status", 0, {"terminal online"}},
        {"--port=", vek_ + " --port=@PORT@ --wait=500 status", 0, {"terminal online"}},
        {"options after the subcommand", vek_ + " status -p @PORT@ -w 500", 0, {"terminal online"}},
        {"vek help upload", vek_ + " help upload", 0, {"usage: vek [options] upload FILE OUTPUT", "--sep"}},
        {"vek help", vek_ + " help", 0, {"subcommands:", "ports", "--version"}},
        {"vek help of nothing", vek_ + " help nosuch", 2, {"unknown subcommand 'nosuch'; known: "}},
        {"bad parity", vek_ + " -p @PORT@ --parity x status", 2,
         {"unknown parity 'x'; known: none, odd, even, mark, space"}},
        {"bad stop bits", vek_ + " -p @PORT@ --stop-bits 3 status", 2, {"known: 1, 1.5, 2"}},
        {"simulator's unknown fault", std::string(VEK_SIM_EXE) + " --fault nak@nowhere", 2,
         {"unknown exchange 'nowhere'; known: online, opener, command"}},
        {"simulator's unknown action", std::string(VEK_SIM_EXE) + " --fault boom@field:1", 2,
         {"unknown action 'boom'; known: silent, nak"}},
        {"simulator's bad parity", std::string(VEK_SIM_EXE) + " --parity=q", 2, {"known: none, odd"}},
        {"simulator's count of none", std::string(VEK_SIM_EXE) + " --count 0", 2,
         {"bad value '0'; a number of terminals from 1 to 4096"}},
        {"simulator's count past the cap", std::string(VEK_SIM_EXE) + " --tcp 0 --count 4097", 2,
         {"bad value '4097'; a number of terminals from 1 to 4096"}},
        {"simulator's count on a multi-drop line", std::string(VEK_SIM_EXE) + " --drop A1,B7 --count 2", 2,
         {"--count does not go with --drop"}},
        // Identifiers name the state folders too: letters, digits, '-' and
        // '_' only, each told with where it is and shown escaped.
        {"simulator's identifier with ESC", std::string(VEK_SIM_EXE) + " --drop 'A1,B\x1b" "7'", 2,
         {"identifier 'B\\x1B7': letters, digits, '-' and '_' only; character 2 is \\x1B"}},
        {"simulator's identifier of letters beyond ASCII",
         std::string(VEK_SIM_EXE) + " --drop A1,\u00c4\u00d6\u00dc\u00c4\u00d6", 2,
         {"identifier '\u00c4\u00d6\u00dc\u00c4\u00d6': letters, digits, '-' and '_' only; character 1 is '\u00c4'"}},
        {"simulator's identifier with a folder in it", std::string(VEK_SIM_EXE) + " --drop A/B", 2,
         {"character 2 is '/'"}},
        {"simulator's identifier with a space", std::string(VEK_SIM_EXE) + " --drop 'A1,B 7'", 2,
         {"character 2 is \\x20"}},
        {"simulator's identifier of nine characters", std::string(VEK_SIM_EXE) + " --drop A12345678", 2,
         {"identifier 'A12345678': identifiers have 1 to 8 characters"}},
        {"simulator's empty identifier", std::string(VEK_SIM_EXE) + " --drop A1,,B7", 2,
         {"identifiers have 1 to 8 characters; an empty one in 'A1,,B7'"}},
        {"simulator's identifier given twice", std::string(VEK_SIM_EXE) + " --drop A1,B7,A1", 2,
         {"identifier 'A1' given twice"}},
        {"simulator's ports past the last", std::string(VEK_SIM_EXE) + " --tcp 65534 --count 3", 1,
         {"vek-sim: ports 65534 to 65536 go past 65535"}},
        {"simulator's delay without --tcp", std::string(VEK_SIM_EXE) + " --delay 5", 2,
         {"vek-sim: --delay needs --tcp (it delays the bytes of a network port)"}},
        {"simulator's delay past 10 s", std::string(VEK_SIM_EXE) + " --tcp 0 --delay 10001", 2,
         {"bad delay '10001'; MS or MS:JITTER_MS, each 0 to 10000 ms with up to 3 decimals (e.g. 25, 2.5, 25:5)"}},
        {"simulator's jitter of no number", std::string(VEK_SIM_EXE) + " --tcp 0 --delay 5:x", 2, {"bad delay '5:x'"}},
        {"simulator's negative delay", std::string(VEK_SIM_EXE) + " --tcp 0 --delay=-1", 2, {"bad delay '-1'"}},
        {"simulator's delay of 4 decimals", std::string(VEK_SIM_EXE) + " --tcp 0 --delay 1.2345", 2,
         {"bad delay '1.2345'"}},
        {"simulator's delayed ports past the last", std::string(VEK_SIM_EXE) + " --tcp 65534 --count 3 --delay 5", 1,
         {"vek-sim: ports 65534 to 65536 go past 65535"}},
        // The wait time: 0 (no limit) to an hour; the all-ones value, which
        // the library takes as "do not wait", is no wait a user means.
        {"wait range in the help", vek_ + " --help", 0, {"0 to 3600000"}},
        {"wait of an hour", vek_ + " -p @PORT@ --wait 3600000 status", 0, {"terminal online"}},
        {"wait without limit", vek_ + " -p @PORT@ --wait 0 status", 0, {"terminal online"}},
        {"wait above an hour", vek_ + " -p @PORT@ --wait 3600001 status", 2, {"from 0 to 3600000"}},
        {"wait of all ones", vek_ + " -p @PORT@ --wait 4294967295 status", 2, {"from 0 to 3600000"}},
        // Identifiers travel in the selection frame: control bytes there
        // (SYN, ENQ) would be taken by every terminal on the line.
        {"--id with SYN and ENQ", vek_ + " --port sim --id 'X\x16\x05" "B2' status", 2,
         {"printable ASCII characters only; character 2 is \\x16"}},
        {"--id with DEL", vek_ + " --port sim --id 'SIM\x7f' status", 2, {"character 4 is \\x7F"}},
        {"select with a control byte", vek_ + " --port sim select 'SIM\x0d'", 2, {"character 4 is \\x0D"}},
        {"--id of nine characters", vek_ + " --port sim --id SIM012345 status", 2, {"1 to 8 characters"}},
        {"--id of printable ASCII", vek_ + " --port sim --id SIM02 status", 0, {"terminal online"}},
    };
    Run_Cases(cases, term.Path());
}

// What a new user types and reads: the tool's own words for a command line
// it cannot take, help for one subcommand, the quiet and JSON forms for
// scripts, and arguments refused before any port is opened.
TEST_F(CliPortsTest, CommandLinesAsANewUserTypesThem) {
    // The first number is the count of records, and the "status --json" row expects it back as the
    // 3 of its "9 3". The state is changed before the terminal is made from it.
    sim::TerminalState state = sim::Sample_State(3, 2);
    // Eight bytes that are awkward in JSON: a quote, a backslash, a control byte, a byte beyond
    // ASCII that is not valid UTF-8 by itself, and a newline. The "get --json" row turns the
    // decoded text back with latin-1 and compares it with all eight, so \xe9 must arrive as
    // U+00E9.
    state.date = std::string("a\"b\\c\x01\xe9\n", 8);
    SimTerminal term({state});
    ASSERT_TRUE(term.Started());
    // Our words, never the parser's own.
    const std::vector<std::string> parser = {"required", "The following argument", "was not expected"};
    // Leaves a single quote open; each row adds its print statement and closes it, which is why
    // the Python code uses double quotes only. Python ends the pipeline, so a row's status is
    // Python's, and output that does not parse as JSON makes it nonzero.
    const std::string json = " | python3 -c 'import json, sys; d = json.load(sys.stdin); ";
    // Rows that must be refused before a port is opened name /nonexistent/tty and forbid "cannot
    // open": had the tool tried the device first, those words would show. Rows with 2>/dev/null
    // keep the messages on stderr out of the checked text, so what remains is stdout alone.
    const std::vector<Case> cases = {
        {"mistyped subcommand", vek_ + " staus", 2, {"unknown subcommand 'staus'; did you mean 'status'?"}},
        {"mistyped option", vek_ + " -p @PORT@ status --jsn", 2, {"unknown option '--jsn'; did you mean '--json'?"}},
        {"mistyped global option", vek_ + " --wiat 5 status", 2, {"did you mean '--wait'?"}},
        {"subcommand's option before the subcommand", vek_ + " --ports X collect", 2,
         {"vek collect: '--ports' is an option of collect: put it after 'collect'"}, {"did you mean"}},
        {"subcommand's option before it, with =", vek_ + " -p @PORT@ --json=1 status", 2,
         {"'--json' is an option of status: put it after 'status'"}, {"did you mean"}},
        {"option without its value", vek_ + " --port", 2, {"vek: --port needs a value (NAME)"}, parser},
        {"option of two values given one", vek_ + " -p @PORT@ amble --set x", 2, {"--set takes PRE and POST"}, parser},
        {"argument too many", vek_ + " -p @PORT@ upload 0 out.csv extra", 2, {"one argument too many: 'extra'"},
         parser},
        {"argument missing", vek_ + " get", 2, {"vek get: missing CODE"}, parser},
        {"help for one subcommand", vek_ + " help status", 0, {"usage: vek [options] status", "--json", "vek --help"},
         {"--baud N", "--data-bits"}},
        {"--help of one subcommand", vek_ + " get --help", 0, {"--json"}, {"--stop-bits"}},
        {"-V", vek_ + " -V", 0, {"vek 0."}},
        {"simulator's version", std::string(VEK_SIM_EXE) + " --version", 0, {"vek-sim 0."}},
        {"-q", vek_ + " -q --port sim status", 0, {"ORDERS"}, {"built-in", "terminal online", "terminal offline"}},
        {"status data alone on stdout", vek_ + " --port sim status 2>/dev/null | cat", 0, {"  file  name", "ORDERS"},
         {"built-in", "terminal online", "terminal offline"}},
        {"status --json", vek_ + " -p @PORT@ status --json 2>/dev/null" + json +
                              "print(len(d[\"files\"]), d[\"files\"][0][\"records\"], d[\"info\"][:3])'",
         0, {"9 3 a\"b"}},
        {"get --json", vek_ + " -p @PORT@ get RD --json 2>/dev/null" + json +
                           "print(d[\"code\"], d[\"text\"].encode(\"latin-1\") == b\"a\\\"b\\\\c\\x01\\xe9\\n\")'",
         0, {"RD True"}},
        {"refused code before the port", vek_ + " -p /nonexistent/tty flag ZZ", 2,
         {"vek flag: code 'ZZ' not accepted (codes: CA CB"}, {"cannot open", "nothing sent"}},
        {"refused read code before the port", vek_ + " -p /nonexistent/tty get ZZ", 2, {"'ZZ' not accepted"},
         {"cannot open"}},
        {"missing ports root", vek_ + " ports --root /nonexistent/root", 2,
         {"vek ports: --root /nonexistent/root: No such file or directory"}, {"no serial ports found"}},
    };
    Run_Cases(cases, term.Path());
}

// Three different devices fail in three ways, so the rows join each path in directly and do not
// use @PORT@.
TEST_F(CliPortsTest, PortFailuresSayWhy) {
    // Not used by name: the hang-up row writes to the relative name out.csv, which lands in this
    // folder while the object lives.
    TempFolder folder;
    SimTerminal held({sim::Sample_State(2, 2)});
    ASSERT_TRUE(held.Started());
    // Has to come before the rows run, and the port has to stay open through them, or the "held
    // port" row would simply connect.
    held.Open_Port(500);  // this process holds it, as another program would
    // The fault is written as action, '@' and place, the form the --fault rows above also use.
    // With 20 records of 3 fields the upload is under way when the line drops, so the message
    // names both the upload and the device.
    SimTerminal hangs({sim::Sample_State(20, 3), {"hangup@field:4"}});
    ASSERT_TRUE(hangs.Started());
    const std::vector<Case> cases = {
        {"missing device", vek_ + " -p /nonexistent/tty status", 1,
         {"vek: cannot open /nonexistent/tty: No such file or directory"}},
        {"held port", vek_ + " -p " + held.Path() + " status", 1,
         {"vek: cannot open " + held.Path() + ": Device or resource busy (held by another program)"}},
        {"hang-up mid-upload", vek_ + " -p " + hangs.Path() + " -w 500 upload 0 out.csv", 1,
         {"vek: upload of data file 0", hangs.Path() + ": the device hung up (Input/output error)"}},
    };
    // No row holds the mark, so the port is empty and Replace_Port changes nothing.
    Run_Cases(cases, "");
    // Closes the port this process opened above. The call takes no handle, so the open port is
    // state of the whole process and would otherwise carry over into later tests.
    VEK_Remot_Close_Comm();
}

// The single quotes in the commands hand the control bytes to the tool unchanged. The expected
// texts hold a backslash, an x and two hex digits as four printable characters, and Run_Cases
// checks besides that no raw control byte is left.
TEST_F(CliPortsTest, NamesWithControlBytesArePrintedEscaped) {
    TempFolder folder;
    // A task file whose name would clear the screen and retitle the window.
    folder.Write("T\x1b[2J\x1b]0;x\x07.TSK", "");
    // The tool counts the raw characters of a name, not the escaped ones: T, ESC[2J (4), ESC]0;x
    // (5), BEL and .TSK (4) make the 15 in the message. In the collect row the tab in "c\td" has
    // to come out as \x09, both in the table and in the error.
    const std::vector<Case> cases = {
        {"port", vek_ + " -p '/nonexistent/\x1b[31mtty' status", 1, {"cannot open /nonexistent/\\x1B[31mtty: No such"}},
        {"task name too long", vek_ + " --port sim download 'T\x1b[2J\x1b]0;x\x07.TSK'", 1,
         {"the file name T\\x1B[2J\\x1B]0;x\\x07.TSK has 15 characters"}},
        {"task file checked", vek_ + " check 'T\x1b[2J\x1b]0;x\x07.TSK'", 1, {"T\\x1B[2J\\x1B]0;x\\x07.TSK:"}},
        {"task file missing", vek_ + " check 'X\x1b[2J'", 1, {"cannot read X\\x1B[2J: No such file"}},
        {"collect table", vek_ + " --wait 100 collect --ports '/nonexistent/a\x1b" "b,/nonexistent/c\td' --out out", 1,
         {"/nonexistent/a\\x1Bb  ", "/nonexistent/c\\x09d  ", "cannot open /nonexistent/c\\x09d",
          "2 ports, 2 failed"}},
        {"unknown subcommand", vek_ + " '\x1b[31m'", 2, {"unknown subcommand '\\x1B[31m'"}},
        {"upload output", vek_ + " --port sim upload 0 '/nonexistent/o\x1b.csv'", 1,
         {"cannot write /nonexistent/o\\x1B.csv"}},
    };
    Run_Cases(cases, "");
}

// CI runs as root, whom file modes do not stop: the case runs as nobody,
// on a pseudo-terminal only its owner (root) may open.
TEST_F(CliPortsTest, PermissionDeniedNamesTheDialoutGroup) {
    // Only root may switch to another user with setpriv, so this check comes first. Each skip
    // leaves the test, and the later checks rely on the earlier ones having passed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run vek as another user";
    if (Run_Shell("command -v setpriv").status != 0) GTEST_SKIP() << "setpriv missing";
    // Tried as nobody, because a build folder below a private home folder may be closed to that
    // user. The command would then fail before vek starts, and the row would report a wrong
    // status.
    if (Run_Shell("setpriv --reuid=nobody --regid=nogroup --clear-groups test -x " VEK_CLI_EXE).status != 0) {
        GTEST_SKIP() << "nobody cannot run " << VEK_CLI_EXE;
    }
    SimTerminal term({sim::Sample_State(2, 2)});
    ASSERT_TRUE(term.Started());
    // The command is written out because setpriv has to stand between env and the tool, which vek_
    // does not allow. --clear-groups drops root's supplementary groups, so that none of them can
    // grant access to the device.
    const std::vector<Case> cases = {
        {"permission denied",
         "env -u VEK_PORT setpriv --reuid=nobody --regid=nogroup --clear-groups " VEK_CLI_EXE " -p @PORT@ status", 1,
         {"vek: cannot open @PORT@: Permission denied (is your user in the dialout group?)"}},
    };
    Run_Cases(cases, term.Path());
}

// Lists the ports of a folder tree that stands in for the machine's root, so the result does not
// depend on the hardware of the test machine.
TEST_F(CliPortsTest, PortsOfAMadeUpMachine) {
    TempFolder folder;
    Make_Fake_Serial_Root(folder.path());
    const std::string dev = (folder.path() / "dev").string();
    const Run_Result r = Run_Shell(vek_ + " ports --root " + folder.path().string());
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string by_id = dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0";
    // The first column is as wide as the longest name, here the by-id link. Both names start with
    // dev, so the padding does not depend on where the temporary folder lies: 54 characters after
    // dev less the 6 of "/ttyS0" give 48 spaces.
    const std::string pad(by_id.size() - (dev + "/ttyS0").size(), ' ');
    // Two more spaces part the columns, and the newline in the expected text makes sure that
    // nothing follows the driver's name.
    EXPECT_NE(r.out.find(dev + "/ttyS0" + pad + "  driver serial\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(dev + "/ttyUSB0"), std::string::npos) << r.out;
    // The link is listed under its own name, with the device it leads to behind the arrow.
    EXPECT_NE(r.out.find(by_id + "  -> " + dev + "/ttyUSB0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ttyS1"), std::string::npos) << "a placeholder without a UART\n" << r.out;
    // On Linux tty0 is the virtual console, not a serial port. The search cannot hit ttyS0 or
    // ttyUSB0 by mistake, as both have letters between "tty" and the 0.
    EXPECT_EQ(r.out.find("tty0"), std::string::npos) << r.out;
}
#endif

}  // namespace
}  // namespace vek::test
