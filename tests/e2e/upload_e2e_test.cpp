// Uploads to a file against the simulated terminal over a real
// pseudo-terminal, through the C API and through the vek tool: the output
// compared byte for byte with what the terminal holds, clean, with checksum
// faults that the resend exchange recovers, and with uploads that stop.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/eventually.h"
#include "support/run_command.h"
#include "support/sim_fixture.h"
#include "support/temp_folder.h"
#include "support/upload_expect.h"
#include "terminal.h"
#include "terminal/file_table.h"
#include "terminal/decimal.h"
#include "link/hooks.h"
#include "upload/upload_control.h"
#include "upload/upload_settings.h"
#include "vek/vek.h"

namespace vek::test {
namespace {

constexpr unsigned char kNak = 0x15;

// Host bytes on the wire, as the library's trace sees them.
struct Wire {
    std::vector<unsigned char> out;
    std::size_t Count_Out(unsigned char b) const {
        std::size_t n = 0;
        for (unsigned char c : out) n += c == b ? 1 : 0;
        return n;
    }
};

void VEK_CALL On_Trace(void* ctx, int direction, const unsigned char* bytes, size_t count, uint64_t) {
    if (direction == VEK_TRACE_OUT) static_cast<Wire*>(ctx)->out.insert(static_cast<Wire*>(ctx)->out.end(), bytes, bytes + count);
}

void VEK_CALL On_Progress(void* ctx, long done, long total) {
    static_cast<std::vector<std::pair<long, long>>*>(ctx)->emplace_back(done, total);
}

// What a case records: the host's bytes.
struct UploadCase {
    Wire wire;
};

class UploadE2eTest : public SimE2eTest<UploadCase> {
protected:
    // Starts the terminal and opens the port on it.
    void Start(SimSetup setup, std::uint32_t wait_ms = 300) {
        SimE2eTest::Start(std::move(setup), wait_ms);
        wire() = Wire{};
        VEK_Set_Trace_Handler(&On_Trace, &wire());
    }
    sim::DataFile Sim_File(int i) { return term().File(i); }
    Wire& wire() { return extras().wire; }
};

// A file whose fields test the writer: empty ones, separators and line ends
// inside fields (written as they are), the bytes 0x7F and 0xFF, a zero byte
// in the middle (the text ends there), the longest block, short and long
// records.
sim::TerminalState Awkward_State(int file) {
    sim::TerminalState state;
    sim::DataFile& f = state.files[static_cast<std::size_t>(file)];
    f.name = "AWK,WARD";
    f.field_count = 4;
    f.records = {
        {"a", "b", "c", "d"},
        {"", "", "", ""},
        {"x,y", "semi;colon", "sp ace", "cr\rlf\n"},
        {std::string("\x7F\xFF\x80", 3), std::string("be\0fore", 7), std::string(255, 'L'), "\x01"},
        {"short"},
        {"1", "2", "3", "4", "cut"},
    };
    sim::Fill_Sample(state.files[0], 3, 2);  // another file: must not leak in
    return state;
}

TEST_F(UploadE2eTest, TenThousandRecordsByteExactWithProgress) {
    Start({sim::Sample_State(10000, 8)});
    folder().Write("UPLOAD.SET", "';'\nCRLF\nYes\n");
    std::vector<std::pair<long, long>> progress;
    VEK_Set_Progress_Handler(&On_Progress, &progress);

    EXPECT_EQ(VEK_Upload_File("0", "out.txt"), 1);
    EXPECT_EQ(VEK_Get_Last_Error(), VEK_ERR_READ_TIMEOUT);  // the final silence
    const std::string expected = Expected_Output(Sim_File(0), {";", "\r\n", true});
    const std::string got = folder().Read("out.txt");
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "first difference at " << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
    EXPECT_EQ(wire().Count_Out(kNak), 0u);

    ASSERT_EQ(progress.size(), 10000u);  // once per record, in order
    for (std::size_t i = 0; i < progress.size(); ++i) {
        ASSERT_EQ(progress[i], std::make_pair(static_cast<long>(i + 1), 10000L)) << i;
    }
    // ESC sent (it gets no answer, so the terminal may take it a little later)
    EXPECT_TRUE(Eventually([&] { return !term().Online(); }));
}

TEST_F(UploadE2eTest, FormatsOfUploadSetOnAwkwardFields) {
    struct Case {
        const char* settings;  // nullptr: no UPLOAD.SET
        Upload_Format_Bytes format;
    };
    const Case cases[] = {
        {nullptr, {",", "\r", true}},
        {"None\nNone\nNo\n", {"", "", false}},
        {"Space\nLF\nNo\n", {" ", "\n", false}},
        {"','\nCR\nYes\n", {",", "\r", true}},
        {"';'  CRLF\tnothing", {";", "\r\n", false}},
    };
    Start({Awkward_State(5)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings != nullptr ? c.settings : "(no UPLOAD.SET)");
        std::filesystem::remove(folder().path() / "UPLOAD.SET");
        if (c.settings != nullptr) folder().Write("UPLOAD.SET", c.settings);
        ASSERT_EQ(VEK_Upload_File("5", "awkward.txt"), 1);
        EXPECT_EQ(folder().Read("awkward.txt"), Expected_Output(Sim_File(5), c.format));
    }
    // What the settings are made of is the file's, not the library's: it is
    // left as it was.
    EXPECT_EQ(folder().Read("UPLOAD.SET"), "';'  CRLF\tnothing");
}

// Line time emulated at 115200 baud; checksum faults on the leading field,
// a middle field twice in a row and the last field, each recovered by the
// resend exchange.
TEST_F(UploadE2eTest, LineTimeAt115200CleanAndWithChecksumFaults) {
    constexpr std::size_t kRecords = 500;
    constexpr std::size_t kFields = 2;
    const std::string last = std::to_string(kRecords * kFields);
    struct Case {
        std::vector<std::string> faults;
        std::size_t resends;
    };
    const Case cases[] = {
        {{}, 0},
        {{"badsum@field:0", "badsum@field:1", "badsum@field:333", "badsum@field:333#2", "badsum@field:" + last}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults.size());
        Fresh();
        Start({sim::Sample_State(kRecords, kFields), c.faults, true, 115200});
        ASSERT_EQ(VEK_Upload_File("0", "fast.csv"), 1);
        EXPECT_EQ(VEK_Get_Last_Error(), VEK_ERR_READ_TIMEOUT);  // the final silence, not a -9
        EXPECT_EQ(folder().Read("fast.csv"), Expected_Output(Sim_File(0), {}));
        EXPECT_EQ(wire().Count_Out(kNak), c.resends);
    }
}

TEST_F(UploadE2eTest, ChecksumFaultsInALargeUploadLoseNothing) {
    Start({sim::Sample_State(3000, 8),
           {"badsum@field:2", "badsum@field:9000", "badsum@field:9000#2", "badsum@field:9000#3", "badsum@field:24000"}});
    folder().Write("UPLOAD.SET", "None\nLF\nNo\n");
    ASSERT_EQ(VEK_Upload_File("0", "big.txt"), 1);
    EXPECT_EQ(folder().Read("big.txt"), Expected_Output(Sim_File(0), {"", "\n", false}));
    EXPECT_EQ(wire().Count_Out(kNak), 5u);  // three resends of field 9000: the most that is asked
}

// An upload that stops early: result 0, the complete fields before the
// fault in the file, an older and longer file cut behind them, and (where
// the line survived) the terminal's answer to the ESC drained so that the
// next handshake works.
TEST_F(UploadE2eTest, StopsEarlyKeepingTheCompleteFields) {
    struct Case {
        const char* fault;
        std::size_t blocks;  // upload blocks that arrived whole
        int error;
        bool hang_up;
        std::size_t resends;
    };
    const Case cases[] = {
        {"badsum@field:3#*", 3, VEK_ERR_CHECKSUM, false, 3},
        {"silent@field:57", 57, VEK_ERR_READ_TIMEOUT, false, 0},
        {"truncate=2@field:20", 20, VEK_ERR_READ_TIMEOUT, false, 0},
        {"hangup@field:100", 100, VEK_ERR_READ_TIMEOUT, true, 0},
        {"hangup=3@field:41", 41, VEK_ERR_READ_TIMEOUT, true, 0},
        {"hangup@field:0", 0, VEK_ERR_READ_TIMEOUT, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Fresh();
        Start({sim::Sample_State(40, 5), {c.fault}}, 200);
        folder().Write("stopped.csv", std::string(5000, 'X'));
        EXPECT_EQ(VEK_Upload_File("0", "stopped.csv"), 0);
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
        EXPECT_EQ(folder().Read("stopped.csv"), Expected_Output(Sim_File(0), {}, c.blocks));
        EXPECT_EQ(wire().Count_Out(kNak), c.resends);
        if (c.hang_up) {
            EXPECT_TRUE(term().Server().Wait_For(std::chrono::milliseconds(5000)));
            EXPECT_TRUE(term().Server().Hung_Up());
        } else {
            EXPECT_EQ(VEK_Remot_Online(), 1);
            EXPECT_EQ(VEK_Get_Last_Error(), 0);
            EXPECT_EQ(VEK_Remot_Offline(), 1);
        }
    }
}

// ---- into a record handler ----

struct Collected {
    long stop_at = -1;  // the handler returns 0 at this record
    std::vector<std::vector<std::string>> records;  // record 0 the leading field
    std::vector<long> totals;
};
int VEK_CALL On_Record(void* ctx, long record, long total, const VEK_Field* fields, int count) {
    auto* c = static_cast<Collected*>(ctx);
    if (record != static_cast<long>(c->records.size())) return 0;  // out of order: stop, and the test shows it
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        texts.emplace_back(reinterpret_cast<const char*>(fields[i].bytes), static_cast<std::size_t>(fields[i].length));
    }
    c->records.push_back(std::move(texts));
    c->totals.push_back(total);
    return record == c->stop_at ? 0 : 1;
}

// What the terminal holds, as records reach a handler: the name first, then
// each record with its fields (a short record padded, a long one cut).
std::vector<std::vector<std::string>> Expected_Records(const sim::DataFile& file) {
    std::vector<std::vector<std::string>> out{{Field_Text(file.name)}};
    const std::size_t fields = std::min(file.field_count, sim::kMaxFields);
    const std::size_t records = std::min(file.records.size(), sim::kMaxRecords);
    for (std::size_t r = 0; r < records; ++r) {
        std::vector<std::string> texts;
        for (std::size_t f = 0; f < fields; ++f) {
            texts.push_back(f < file.records[r].size() ? Field_Text(file.records[r][f]) : std::string());
        }
        out.push_back(std::move(texts));
    }
    return out;
}

TEST_F(UploadE2eTest, RecordsAsTheTerminalHoldsThem) {
    struct Case {
        sim::TerminalState state;
        int file;
        std::vector<std::string> faults;
    };
    const Case cases[] = {
        {Awkward_State(5), 5, {}},
        {sim::Sample_State(2000, 6), 0, {"badsum@field:0", "badsum@field:700", "badsum@field:700#2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Fresh();
        Start({c.state, c.faults});
        folder().Write("UPLOAD.SET", "None\nNone\nNo\n");  // not read: nothing to show
        Collected got;
        const char designator[] = {static_cast<char>('0' + c.file), '\0'};
        ASSERT_EQ(VEK_Upload_Records(designator, &On_Record, &got), 1);
        EXPECT_EQ(VEK_Get_Last_Error(), VEK_ERR_READ_TIMEOUT);  // the final silence
        const auto expected = Expected_Records(Sim_File(c.file));
        EXPECT_TRUE(got.records == expected) << got.records.size() << " records, " << expected.size() << " expected";
        EXPECT_EQ(got.totals, std::vector<long>(expected.size(), static_cast<long>(expected.size() - 1)));
        EXPECT_EQ(wire().Count_Out(kNak), c.faults.size());
        EXPECT_TRUE(Eventually([&] { return !term().Online(); }));
    }
}

TEST_F(UploadE2eTest, HandlerStopLeavesTheTerminalIdle) {
    for (const long stop_at : {0L, 3L, 40L}) {
        SCOPED_TRACE(stop_at);
        Fresh();
        Start({sim::Sample_State(40, 5)}, 200);
        Collected got;
        got.stop_at = stop_at;
        EXPECT_EQ(VEK_Upload_Records("0", &On_Record, &got), 0);
        EXPECT_EQ(VEK_Get_Last_Error(), 0);  // a stop asked for is no fault
        EXPECT_EQ(got.records.size(), static_cast<std::size_t>(stop_at + 1));
        EXPECT_EQ(wire().out.back(), 0x1B);
        // At once: no answer to the ESC is left to spoil the next exchange.
        ASSERT_EQ(VEK_Remot_Online(), 1);
        char status[256] = {};
        EXPECT_EQ(VEK_Get_Data("RX", status), 1);
        EXPECT_EQ(std::string(status).substr(0, 5), "DATA0");
        EXPECT_EQ(VEK_Get_Last_Error(), 0);
        EXPECT_EQ(VEK_Remot_Offline(), 1);
    }
}

TEST_F(UploadE2eTest, DeletedataEmptiesOneFile) {
    sim::TerminalState state = sim::Sample_State(7, 3);
    sim::Fill_Sample(state.files[2], 4, 2);
    Start({state, {"nak@command:CE1"}});
    ASSERT_EQ(VEK_Remot_Online(), 1);
    EXPECT_EQ(VEK_Upload_Deletedata("1"), 0);  // refused: nothing changes
    EXPECT_EQ(VEK_Upload_Deletedata("2"), 1);
    EXPECT_TRUE(Sim_File(2).records.empty());
    EXPECT_EQ(Sim_File(0).records.size(), 7u);
    VEK_Remot_Offline();

    // An upload of the emptied file has its leading field only.
    ASSERT_EQ(VEK_Upload_File("2", "empty.csv"), 1);
    EXPECT_EQ(folder().Read("empty.csv"), "DATA2\r");
}

// ---- the vek tool ----

class UploadCliTest : public SimCliTest<> {
protected:
    void SetUp() override {
        SimCliTest::SetUp();
        if (IsSkipped()) return;
        std::filesystem::create_directory(folder().path() / "tmp");
    }
    // vek with a private TMPDIR, so that a work folder left behind shows.
    Run_Result Run_Vek(const std::string& args, bool with_port = true) {
        const std::string tmpdir = "TMPDIR='" + (folder().path() / "tmp").string() + "' ";
        if (with_port) return Run_Vek_On_Terminal(args, 200, tmpdir);
        return Run_Shell(tmpdir + Vek_Exe() + " " + args);
    }
    bool Tmp_Empty() { return std::filesystem::is_empty(folder().path() / "tmp"); }
    sim::DataFile Sim_File(int i) { return term().File(i); }
};

TEST_F(UploadCliTest, TenThousandRecordsWithTheUsersUploadSet) {
    Serve({sim::Sample_State(10000, 8)});
    folder().Write("UPLOAD.SET", "Space\nLF\nNo\n");
    const Run_Result r = Run_Vek("upload 0 out.txt --upload-set UPLOAD.SET");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(folder().Read("out.txt") == Expected_Output(Sim_File(0), {" ", "\n", false}));
    const std::string summary =
        "10000 records, " + std::to_string(folder().Read("out.txt").size()) + " bytes written to out.txt";
    EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "a progress bar without a terminal";
    EXPECT_EQ(folder().Read("UPLOAD.SET"), "Space\nLF\nNo\n");
}

// The user's own UPLOAD.SET in the current folder is neither read nor
// touched unless named, OUTPUT is resolved against the current folder, and
// nothing is left in the temporary folder.
TEST_F(UploadCliTest, TheUsersUploadSetIsOnlyReadWhenNamed) {
    struct Case {
        const char* options;
        Upload_Format_Bytes format;
    };
    const Case cases[] = {
        {"--upload-set UPLOAD.SET", {" ", "\n", false}},
        {"--upload-set sub/other.set", {";", "\r\n", true}},
        {"--upload-set sub/none.set", {"", "", false}},
    };
    Serve({Awkward_State(3)});
    const std::string users = "Space\nLF\nNo\n";
    folder().Write("UPLOAD.SET", users);
    std::filesystem::create_directory(folder().path() / "sub");
    folder().Write("sub/other.set", "';'\nCRLF\nYes\n");
    folder().Write("sub/none.set", "None");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const Run_Result r = Run_Vek(std::string("upload 3 sub/../result.csv ") + c.options);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(folder().Read("result.csv"), Expected_Output(Sim_File(3), c.format));
        EXPECT_EQ(folder().Read("UPLOAD.SET"), users);
        EXPECT_TRUE(Tmp_Empty());
    }
    // Without it: CSV, the fields holding ',', CR or LF quoted.
    const Run_Result r = Run_Vek("upload 3 result.csv");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(folder().Read("result.csv").find("\"x,y\",semi;colon,sp ace,\"cr\rlf\n\"\n"), std::string::npos);
    EXPECT_EQ(folder().Read("UPLOAD.SET"), users);
}

TEST_F(UploadCliTest, UsageErrorsSendNothing) {
    Serve({sim::Sample_State(3, 2)});
    folder().Write("bad.set", "Tab\nCRLF\nYes\n");
    const char* const bad[] = {
        "upload 0 out.csv --sep '\"'",          "upload 0 out.csv --sep ',,'",
        "upload 0 out.csv --eol none",          "upload 0 out.csv --sep",
        "upload 0 out.csv --header --no-header", "upload 0 out.csv --format json",
        "upload 0 out.csv --format tsv --sep ';'", "upload 0 out.csv --format jsonl --eol crlf",
        "upload 0 out.csv --upload-set bad.set", "upload 0 out.csv --upload-set missing.set",
        "upload 0 out.csv --upload-set bad.set --sep ,",
        "upload 0",                             "upload 9 out.csv",
        "upload 00 out.csv",                    "upload 0 out.csv extra",
        "upload 0 out.csv --quote",             "delete 0",
        "delete 0 --force",                     "delete x --yes",
        "delete --yes",
    };
    for (const char* args : bad) {
        SCOPED_TRACE(args);
        const Run_Result r = Run_Vek(args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("usage: vek [options]"), std::string::npos) << r.out;
    }
    EXPECT_EQ(term().Server().Sessions(), 0);
    EXPECT_FALSE(folder().Exists("out.csv"));
    EXPECT_EQ(Sim_File(0).records.size(), 3u);
    EXPECT_TRUE(Tmp_Empty());
}

TEST_F(UploadCliTest, DeleteWithYes) {
    sim::TerminalState state = sim::Sample_State(5, 2);
    sim::Fill_Sample(state.files[4], 6, 1);
    Serve({state});
    const Run_Result r = Run_Vek("delete 4 --yes");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Sim_File(4).records.empty());
    EXPECT_EQ(Sim_File(0).records.size(), 5u);
}

TEST_F(UploadCliTest, FailuresExitNonZeroWithTheLibrarysMessage) {
    Serve({sim::Sample_State(10, 3), {"badsum@field:3#*"}});
    Run_Result r = Run_Vek("upload 0 part.csv --eol lf");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Checksum Error (error -9)"), std::string::npos) << r.out;
    // The fault came inside record 1: nothing worth a .partial.
    EXPECT_NE(r.out.find("no complete record; part.csv untouched"), std::string::npos) << r.out;
    EXPECT_FALSE(folder().Exists("part.csv"));
    EXPECT_FALSE(folder().Exists("part.csv.partial"));
    EXPECT_TRUE(Tmp_Empty());

    Serve({sim::Sample_State(10, 3), {"nak@command:CU0"}});
    r = Run_Vek("upload 0 refused.csv");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("refused by the terminal"), std::string::npos) << r.out;

    r = Run_Vek("upload 0 missing/out.csv --sep ';'");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("cannot write missing/out.csv: No such file or directory"), std::string::npos) << r.out;
    EXPECT_TRUE(Tmp_Empty());
}

// The README's main job: the built-in terminal at its line speed.
TEST_F(UploadCliTest, BuiltInTerminalIntoACsvFile) {
    const Run_Result r = Run_Vek("--port sim --wait 100 upload 0 orders.csv", false);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("built-in simulated terminal"), std::string::npos) << r.out;
    const std::string csv = folder().Read("orders.csv");
    EXPECT_EQ(csv.substr(0, 50), "R1F1,R1F2,R1F3,R1F4,R1F5\nR2F1,R2F2,R2F3,R2F4,R2F5\n");
    EXPECT_EQ(csv.substr(csv.size() - 30), "R25F1,R25F2,R25F3,R25F4,R25F5\n");
}

TEST_F(UploadCliTest, HelpForUploadAndDelete) {
    for (const char* sub : {"upload", "delete"}) {
        const Run_Result r = Run_Vek(std::string(sub) + " --help", false);
        EXPECT_EQ(r.status, 0) << sub;
        EXPECT_NE(r.out.find(std::string("usage: vek [options] ") + sub), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace vek::test
