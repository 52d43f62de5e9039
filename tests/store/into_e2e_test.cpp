// vek upload --into against simulated terminals on real pseudo-terminals and
// real databases: every byte kept, the crash table (the tool killed by pid
// at each point between the upload and the settled delete, then run again),
// and targets that cannot be used leaving the terminal untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "field_text.h"
#include "store.h"
#include "support/run_command.h"
#include "support/shared_postgres.h"
#include "support/sim_terminal.h"
#include "support/temp_folder.h"
#include "terminal_state.h"

namespace vek::test {
namespace {

using namespace std::string_literals;
using store::Record;

enum class Where { Sqlite, Postgresql };

// A shell word.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s) out += c == '\'' ? "'\\''" : std::string(1, c);
    return out + "'";
}

// The vek tool started as a process of its own (output into log).
pid_t Spawn_Vek(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> all = {VEK_CLI_EXE};
    all.insert(all.end(), args.begin(), args.end());
    return Spawn_Logged(std::move(all), log);
}

int Wait_For(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Fields of every kind the line can carry; zero bytes cut the field there,
// as the upload does.
sim::TerminalState Tricky_State() {
    sim::TerminalState state = sim::Sample_State(0, 3);
    std::string high;
    for (int b = 0x80; b <= 0xFF; ++b) high.push_back(static_cast<char>(b));
    state.files[0].name = "ORDERS";
    state.files[0].records = {
        {"a,b", "\"quoted\"", "cr\rlf\ncrlf\r\n"},
        {"zero\0cut"s, "\0"s, "tab\tback\\slash"},
        {high, "{braces},NULL", "\x01\x1F\x7F"s},
        {"", "NULL", " spaced "},
    };
    return state;
}

// What the store must hold for the tricky state.
std::vector<Record> Tricky_Records() {
    std::vector<Record> out;
    const sim::TerminalState state = Tricky_State();
    for (const auto& r : state.files[0].records) {
        Record fields;
        for (const auto& f : r) fields.push_back(f.substr(0, f.find('\0')));
        out.push_back(fields);
    }
    return out;
}

class IntoE2eTest : public ::testing::TestWithParam<Where> {
protected:
    void SetUp() override {
        if (GetParam() == Where::Postgresql) {
            VEK_NEED_POSTGRES(pg, db);
            pg_ = pg;
            db_ = db;
        }
    }
    // A new database for each call (the crash table wants one a row).
    std::string Fresh_Target() {
        ++made_;
        if (GetParam() == Where::Sqlite) return "sqlite:" + (folder_.path() / ("site" + std::to_string(made_) + ".db")).string();
        const std::string db = db_ + "_" + std::to_string(made_);
        std::string why;
        EXPECT_TRUE(pg_->Create_Database(db, &why)) << why;
        return pg_->Url(db);
    }
    // Every record stored, in the terminal's order, over all collections.
    static std::vector<Record> Stored(const std::string& target) {
        std::string error;
        auto s = store::Store::Open(target, &error);
        EXPECT_TRUE(s) << error;
        if (!s) return {};
        std::vector<store::Row> rows;
        EXPECT_TRUE(s->Raw().Exec("SELECT r.fields FROM records r JOIN collections c ON c.id = r.collection_id "
                                  "ORDER BY c.id, r.record_no",
                                  {}, &rows, &error))
            << error;
        std::vector<Record> out;
        for (const auto& row : rows) {
            Record fields;
            const bool ok = s->Kind() == store::Engine::Sqlite ? store::Parse_Json_Fields(*row[0], &fields)
                                                               : store::Parse_Pg_Array(*row[0], &fields);
            EXPECT_TRUE(ok) << *row[0];
            out.push_back(fields);
        }
        return out;
    }
    static std::string One(const std::string& target, const std::string& sql) {
        std::string error;
        auto s = store::Store::Open(target, &error);
        if (!s) return "(" + error + ")";
        std::vector<store::Row> rows;
        if (!s->Raw().Exec(sql, {}, &rows, &error)) return "(" + error + ")";
        return rows.empty() || !rows[0][0] ? "(none)" : *rows[0][0];
    }
    TempFolder folder_;
    PostgresServer* pg_ = nullptr;
    std::string db_;
    int made_ = 0;
};

TEST_P(IntoE2eTest, UploadKeepsEveryByteOfEveryField) {
    SimTerminal sim(SimSetup{Tricky_State()});
    ASSERT_TRUE(sim.Started());
    const std::string target = Fresh_Target();
    const Run_Result r = Run_Vek("--port " + sim.Path() + " --wait 200 upload 0 --into " + Quote(target));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("uploaded data file 0: 4 records, 4 stored in "), std::string::npos) << r.out;
    EXPECT_EQ(Stored(target), Tricky_Records());
    EXPECT_EQ(One(target, "SELECT file_name FROM collections"), "ORDERS");
    EXPECT_EQ(sim.File(0).records.size(), 4u) << "no --delete-after: the terminal keeps them";
    if (GetParam() == Where::Sqlite) {
        // What a person does with the file.
        const Run_Result count = Run_Shell("sqlite3 " + Quote(target.substr(7)) + " 'select count(*) from records'");
        EXPECT_EQ(count.out, "4\n");
    }
}

// Where the collector is killed: at the n-th time the host sent `pattern`
// after it sent `after`.
struct CrashPoint {
    const char* name;
    std::string after;
    std::string pattern;
    int times;
};

const std::vector<CrashPoint> kCrashPoints = {
    {"mid-upload", "\x02" "CU0\x03", "\x06", 5},                          // the fifth field's ACK
    {"after the commit, before the delete", "\x02" "CU0\x03", "\x02RX\x03", 1},  // the count read before it
    {"mid-delete", "\x02" "CU0\x03", "\x02" "CE0\x03", 1},                // sent, its answer never read
    {"after the delete, before it is settled", "\x02" "CE0\x03", "\x1B", 1},  // the offline byte after it
};

TEST_P(IntoE2eTest, CrashTableEveryRecordOnceAndTheTerminalEmpty) {
    for (std::size_t point = 0; point < kCrashPoints.size(); ++point) {
        const CrashPoint& c = kCrashPoints[point];
        SCOPED_TRACE(c.name);
        std::atomic<pid_t> victim{-1};
        std::mutex mutex;
        std::string heard;
        std::size_t from = std::string::npos;
        int seen = 0;
        bool killed = false;
        const std::string target = Fresh_Target();
        // After the delete, the tool's settling would race the kill: the
        // store is held locked from the delete on (the commit came before it),
        // so the settling waits for it.
        const bool hold_settle = point == 3;
        std::unique_ptr<store::Store> holder;
        SimSetup setup{sim::Sample_State(12, 3)};
        setup.on_host_byte = [&](std::uint8_t b) {
            std::lock_guard<std::mutex> lock(mutex);
            if (killed) return;
            heard.push_back(static_cast<char>(b));
            auto ends = [&](const std::string& tail) {
                return heard.size() >= tail.size() && heard.compare(heard.size() - tail.size(), tail.size(), tail) == 0;
            };
            if (hold_settle && !holder && ends("\x02" "CE0\x03")) {
                std::string error;
                holder = store::Store::Open(target, &error);
                const bool locked = holder && holder->Raw().Exec_Script(GetParam() == Where::Sqlite
                                                                             ? "BEGIN IMMEDIATE"
                                                                             : "BEGIN; LOCK TABLE deletes IN EXCLUSIVE MODE",
                                                                         &error);
                EXPECT_TRUE(locked) << error;
            }
            if (from == std::string::npos) {
                if (ends(c.after)) from = heard.size();
                return;
            }
            if (ends(c.pattern) && heard.size() - from >= c.pattern.size() && ++seen == c.times && victim.load() > 0) {
                ::kill(victim.load(), SIGKILL);
                killed = true;
            }
        };
        SimTerminal sim(setup);
        ASSERT_TRUE(sim.Started());
        const std::vector<Record> want = [&] {
            std::vector<Record> out;
            for (const auto& r : sim.File(0).records) out.push_back(r);
            return out;
        }();
        const std::vector<std::string> args = {"--port", sim.Path(), "--wait", "200", "upload", "0", "--into", target,
                                               "--delete-after"};
        const std::string log = (folder_.path() / "first.log").string();
        {
            std::lock_guard<std::mutex> lock(mutex);
            victim = Spawn_Vek(args, log);
        }
        ASSERT_GT(victim.load(), 0);
        const int status = Wait_For(victim.load());
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << folder_.Read("first.log");
        if (holder) holder->Raw().Rollback();
        holder.reset();
        const bool deleted_before = sim.File(0).records.empty();
        // Killed as the delete went out, the terminal may or may not have
        // taken all of it; before, it kept the file, after, it emptied it.
        if (point != 2) {
            EXPECT_EQ(deleted_before, point > 2) << "the terminal emptied only once the delete went out";
        }

        const Run_Result again = Run_Vek("--port " + sim.Path() + " --wait 200 upload 0 --into " + Quote(target) +
                                         " --delete-after");
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_EQ(Stored(target), want) << again.out;
        EXPECT_TRUE(sim.File(0).records.empty());
        EXPECT_EQ(One(target, "SELECT count(*) FROM deletes WHERE state = 'due'"), "0");
        if (point == 1) {
            EXPECT_NE(again.out.find("12 records, 0 stored in"), std::string::npos) << again.out;
            EXPECT_NE(again.out.find("(12 stored before); data file emptied"), std::string::npos) << again.out;
        }
    }
}

TEST_P(IntoE2eTest, CollectStoresEveryTerminalsRecordsOnceAndEmptiesThem) {
    std::vector<std::unique_ptr<SimTerminal>> sims;
    std::string list;
    std::size_t total = 0;
    for (std::size_t n : {5u, 17u, 1u, 9u}) {
        sim::TerminalState state = sim::Sample_State(n, 3);
        sim::Fill_Sample(state.files[4], 2, 2);
        total += n + 2;
        sims.push_back(std::make_unique<SimTerminal>(SimSetup{state}));
        ASSERT_TRUE(sims.back()->Started());
        list += (list.empty() ? "" : ",") + sims.back()->Path();
    }
    const std::string target = Fresh_Target();
    const Run_Result r = Run_Vek("--wait 200 collect --ports " + list + " --into " + Quote(target) + " --delete-after --jobs 3");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("4 ports, 0 failed, " + std::to_string(total) + " records"), std::string::npos) << r.out;
    EXPECT_EQ(One(target, "SELECT count(*) FROM records"), std::to_string(total));
    EXPECT_EQ(One(target, "SELECT count(DISTINCT port) FROM collected_records"), "4");
    EXPECT_EQ(One(target, "SELECT count(*) FROM collections WHERE data_file = 4"), "4");
    for (auto& s : sims) {
        EXPECT_TRUE(s->File(0).records.empty());
        EXPECT_TRUE(s->File(4).records.empty());
    }
    // Again: nothing left to store.
    const Run_Result again = Run_Vek("--wait 200 collect --ports " + list + " --into " + Quote(target) + " --delete-after");
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("4 ports, 0 failed, 0 records"), std::string::npos) << again.out;
    EXPECT_EQ(One(target, "SELECT count(*) FROM records"), std::to_string(total));
}

TEST_P(IntoE2eTest, ANewerSchemaIsRefusedBeforeTheTerminalIsAsked) {
    SimTerminal sim(SimSetup{sim::Sample_State(3, 2)});
    ASSERT_TRUE(sim.Started());
    const std::string target = Fresh_Target();
    {
        std::string error;
        auto s = store::Store::Open(target, &error);
        ASSERT_TRUE(s) << error;
        ASSERT_TRUE(s->Raw().Exec("UPDATE vek_schema SET version = 7", {}, nullptr, &error)) << error;
    }
    const Run_Result r = Run_Vek("--port " + sim.Path() + " --wait 200 upload 0 --into " + Quote(target) + " --delete-after");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("holds schema version 7, newer than this vek knows"), std::string::npos) << r.out;
    EXPECT_TRUE(sim.Host_Bytes().empty()) << "the terminal untouched";
    EXPECT_EQ(sim.File(0).records.size(), 3u);
    const Run_Result c = Run_Vek("--wait 200 collect --ports " + sim.Path() + " --into " + Quote(target) + " --delete-after");
    EXPECT_EQ(c.status, 1) << c.out;
    EXPECT_NE(c.out.find("vek collect: "), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("holds schema version 7"), std::string::npos) << c.out;
    EXPECT_TRUE(sim.Host_Bytes().empty()) << "the terminal untouched";
}

INSTANTIATE_TEST_SUITE_P(Engines, IntoE2eTest, ::testing::Values(Where::Sqlite, Where::Postgresql),
                         [](const auto& info) { return info.param == Where::Sqlite ? "Sqlite" : "Postgresql"; });

TEST(IntoTargets, AServerThatCannotBeUsedNamesTheTargetNeverThePassword) {
    VEK_NEED_POSTGRES(pg, db);
    SimTerminal sim(SimSetup{sim::Sample_State(3, 2)});
    ASSERT_TRUE(sim.Started());
    TempFolder folder;
    const std::string unreachable = "postgresql://vek:Hidden-9x@127.0.0.1:" + std::to_string(Free_Loopback_Port()) + "/site";
    struct Case {
        const char* name;
        std::string target;
        const char* says;
    } cases[] = {
        {"unreachable", unreachable, "Connection refused"},
        {"wrong password", pg->Tcp_Url(db, "Hidden-9x"), "password authentication failed"},
        {"no such database", pg->Url("nosuchdb"), "database \"nosuchdb\" does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Run_Result r = Run_Vek("--port " + sim.Path() + " --wait 200 upload 0 --into " + Quote(c.target) +
                                     " --delete-after");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("vek upload: postgresql://"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Hidden-9x"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(sim.Host_Bytes().empty()) << "the terminal untouched";
    // PGPASSWORD never shows either, and works.
    const Run_Result r = Run_Vek("--port " + sim.Path() + " --wait 200 upload 0 --into " + Quote(pg->Tcp_Url(db, "")) +
                                 " 2>&1; PGPASSWORD=" + PostgresServer::kPassword + " " + VEK_CLI_EXE + " --port " +
                                 sim.Path() + " --wait 200 upload 0 --into " + Quote(pg->Tcp_Url(db, "")));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("3 records, 3 stored in postgresql://vek@127.0.0.1:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(PostgresServer::kPassword), std::string::npos) << r.out;
}

TEST(IntoTargets, AReadOnlySqliteFileIsRefusedBeforeTheTerminalIsAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop the tool to another user";
    TempFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    {
        std::string error;
        ASSERT_TRUE(store::Store::Open("sqlite:" + (folder.path() / "ro.db").string(), &error)) << error;
    }
    // The file and its folder are root's; nobody may only read them (root
    // itself ignores file modes).
    ::chmod((folder.path() / "ro.db").c_str(), 0444);
    const Run_Result r = Run_Shell("setpriv --reuid=nobody --regid=nogroup --clear-groups " + std::string(VEK_CLI_EXE) +
                                   " --port sim --wait 200 upload 0 --into sqlite:" + (folder.path() / "ro.db").string());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("vek upload: sqlite:" + (folder.path() / "ro.db").string() + ": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("read-only"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("built-in simulated terminal"), std::string::npos) << "no terminal started: " << r.out;
}

TEST(IntoTargets, AFullDiskStoresNothingAndDeletesNothing) {
    TempFolder folder;
    const std::string disk = (folder.path() / "disk").string();
    std::filesystem::create_directory(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    const std::string target = "sqlite:" + disk + "/site.db";
    {
        std::string error;
        ASSERT_TRUE(store::Store::Open(target, &error)) << error;
    }
    // Fill what is left but room to open it (its WAL index) and not for the
    // records.
    {
        std::FILE* f = std::fopen((disk + "/filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
        std::filesystem::resize_file(disk + "/filler", std::filesystem::file_size(disk + "/filler") - 96 * 1024);
    }
    SimTerminal sim(SimSetup{sim::Sample_State(2000, 8)});
    ASSERT_TRUE(sim.Started());
    const Run_Result r = Run_Vek("--port " + sim.Path() + " --wait 200 upload 0 --into " + target + " --delete-after");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(target + ": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("full"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nothing stored, the terminal keeps its records"), std::string::npos) << r.out;
    EXPECT_EQ(sim.File(0).records.size(), 2000u);
    std::filesystem::remove(disk + "/filler");
    std::string error;
    auto s = store::Store::Open(target, &error);
    ASSERT_TRUE(s) << error;
    std::vector<store::Row> rows;
    ASSERT_TRUE(s->Raw().Exec("SELECT count(*) FROM collections", {}, &rows, &error)) << error;
    EXPECT_EQ(*rows[0][0], "0");
}

}  // namespace
}  // namespace vek::test
