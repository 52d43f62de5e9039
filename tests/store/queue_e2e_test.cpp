// vek collect against a real PostgreSQL: the workers of one collector share
// one connection, and collectors share a queue of ports (--queue): 3 of
// them over 64 simulated terminals served by one vek-sim, one killed by pid
// mid-run; every record is stored once and every terminal is collected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_command.h"
#include "support/shared_postgres.h"
#include "support/sim_terminal.h"
#include "support/temp_folder.h"
#include "terminal_state.h"

namespace vek::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s) out += c == '\'' ? "'\\''" : std::string(1, c);
    return out + "'";
}

// The exit status, or -1 after killing it when it ran past the deadline.
int Wait_Until(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Host_Name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return "localhost";
    return host;
}

// One vek-sim serving `count` terminals on loopback TCP, each with data file
// 0 holding `records` sample records.
class SimFleet {
public:
    SimFleet(const TempFolder& folder, int count, int records, int baud) {
        const std::string out = (folder.path() / "fleet.out").string();
        pid_ = Spawn_Logged({VEK_SIM_EXE, "--tcp", "0", "--count", std::to_string(count), "--sample",
                      std::to_string(records) + ",3", "--baud", std::to_string(baud)},
                     out);
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && Clock::now() < until) {
            std::stringstream lines(Read(out));
            std::vector<std::string> got;
            std::string line;
            while (std::getline(lines, line)) {
                if (line.rfind("socket://", 0) == 0) got.push_back(line);
            }
            if (static_cast<int>(got.size()) == count) {
                ports_ = got;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~SimFleet() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            Wait_Until(pid_, Clock::now() + std::chrono::seconds(10));
        }
    }
    const std::vector<std::string>& Ports() const { return ports_; }

private:
    pid_t pid_ = -1;
    std::vector<std::string> ports_;
};

std::string One(PostgresServer* pg, const std::string& db, const std::string& sql) {
    std::vector<std::string> rows;
    std::string why;
    if (!pg->Sql(db, sql, &rows, &why)) return "(" + why + ")";
    return rows.empty() ? "(none)" : rows[0];
}

// The ports a collector's table lists, and those it says it took over.
struct Summary {
    std::set<std::string> ports;
    std::set<std::string> taken_over;
};
Summary Read_Summary(const std::string& log) {
    Summary s;
    std::stringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("socket://", 0) != 0) continue;
        const std::string port = line.substr(0, line.find(' '));
        s.ports.insert(port);
        if (line.find("(taken over from ") != std::string::npos) s.taken_over.insert(port);
    }
    return s;
}

TEST(CollectQueue, ThreeCollectorsOneKilledEveryRecordOnceEveryTerminalCollected) {
    VEK_NEED_POSTGRES(pg, db);
    constexpr int kTerminals = 64;
    constexpr int kRecords = 12;
    TempFolder folder;
    SimFleet fleet(folder, kTerminals, kRecords, 38400);
    ASSERT_EQ(fleet.Ports().size(), static_cast<std::size_t>(kTerminals));
    {
        std::ofstream list(folder.path() / "ports.txt");
        for (const auto& p : fleet.Ports()) list << p << "\n";
    }
    const std::string url = pg->Url(db);
    const std::string ports_file = (folder.path() / "ports.txt").string();
    const Run_Result added = Run_Vek("collect --queue " + Quote(url) + " --add-ports " + ports_file);
    ASSERT_EQ(added.status, 0) << added.out;
    EXPECT_NE(added.out.find("64 ports added to the queue of postgresql://"), std::string::npos) << added.out;
    const Run_Result again = Run_Vek("collect --queue " + Quote(url) + " --add-ports " + ports_file);
    EXPECT_NE(again.out.find("0 ports added to the queue of postgresql://"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("64 there already"), std::string::npos) << again.out;

    const auto deadline = Clock::now() + std::chrono::seconds(120);
    std::vector<pid_t> pids;
    for (int i = 0; i < 3; ++i) {
        pids.push_back(Spawn_Logged({VEK_CLI_EXE, "--baud", "38400", "--wait", "300", "collect", "--queue", url, "--jobs", "4",
                              "--lease", "2", "--delete-after"},
                             (folder.path() / ("c" + std::to_string(i) + ".log")).string()));
        ASSERT_GT(pids.back(), 0);
    }
    // The first is killed while it holds a port, once it finished some.
    const std::string victim = Host_Name() + ":" + std::to_string(pids[0]);
    bool killed = false;
    while (Clock::now() < deadline) {
        const std::string holds = One(pg, db,
                                      "SELECT count(*) FROM queue_ports WHERE owner = '" + victim +
                                          "' AND lease_until > clock_timestamp()");
        const std::string finished = One(pg, db, "SELECT count(*) FROM queue_ports WHERE last_collector = '" + victim + "'");
        if (holds != "0" && holds[0] != '(' && finished != "0" && finished[0] != '(') {
            ::kill(pids[0], SIGKILL);
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(killed) << "the first collector never held a port after finishing one: " << Read((folder.path() / "c0.log").string());
    const int victim_status = Wait_Until(pids[0], deadline);
    EXPECT_TRUE(WIFSIGNALED(victim_status) && WTERMSIG(victim_status) == SIGKILL);
    Summary tables;
    for (int i = 1; i < 3; ++i) {
        const int status = Wait_Until(pids[static_cast<std::size_t>(i)], deadline);
        const std::string log = Read((folder.path() / ("c" + std::to_string(i) + ".log")).string());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
        const std::string me = Host_Name() + ":" + std::to_string(pids[static_cast<std::size_t>(i)]);
        EXPECT_NE(log.find("collector " + me + ", queue postgresql://"), std::string::npos) << log;
        EXPECT_NE(log.find(" ports taken by " + me + " ("), std::string::npos) << log;
        const Summary s = Read_Summary(log);
        for (const auto& p : s.ports) EXPECT_TRUE(tables.ports.insert(p).second) << p << " in two tables";
        tables.taken_over.insert(s.taken_over.begin(), s.taken_over.end());
        // What its table says is what the queue says.
        EXPECT_EQ(One(pg, db, "SELECT count(*) FROM queue_ports WHERE last_collector = '" + me + "'"),
                  std::to_string(s.ports.size()));
    }
    EXPECT_FALSE(tables.taken_over.empty()) << "a port of the killed collector was taken over";
    for (const auto& p : tables.taken_over) {
        EXPECT_EQ(One(pg, db, "SELECT count(*) FROM queue_ports WHERE port = '" + p + "' AND last_collector <> '" + victim + "'"), "1");
    }
    // Every terminal: collected (by the survivors' tables or by the victim
    // before it died), and every record once.
    const long by_victim = std::stol(One(pg, db, "SELECT count(*) FROM queue_ports WHERE last_collector = '" + victim + "'"));
    EXPECT_EQ(static_cast<long>(tables.ports.size()) + by_victim, kTerminals);
    EXPECT_EQ(One(pg, db, "SELECT count(*) FROM queue_ports WHERE last_result = 'ok' AND owner IS NULL"), "64");
    EXPECT_EQ(One(pg, db, "SELECT count(*) FROM records"), std::to_string(kTerminals * kRecords));
    EXPECT_EQ(One(pg, db,
                  "SELECT count(*) FROM (SELECT port FROM collected_records GROUP BY port "
                  "HAVING count(*) = 12 AND count(DISTINCT record_no) = 12 AND min(record_no) = 1 AND max(record_no) = 12) x"),
              "64");
    EXPECT_EQ(One(pg, db, "SELECT count(*) FROM deletes WHERE state = 'due'"), "0");
    // And every terminal was emptied.
    const Run_Result left = Run_Vek("--baud 38400 --wait 300 collect --jobs 16 --ports " + ports_file + " --out " +
                                    (folder.path() / "left").string());
    EXPECT_EQ(left.status, 0) << left.out;
    EXPECT_NE(left.out.find("64 ports, 0 failed, 0 records"), std::string::npos) << left.out;
}

// A role that may hold a single connection: a collector with many workers is
// still one client, on --into and on --queue.
TEST(CollectQueue, ACollectorIsOneClientOfTheServerWhateverItsJobs) {
    VEK_NEED_POSTGRES(pg, db);
    const std::string role = "lone" + std::to_string(::getpid());
    std::string why;
    ASSERT_TRUE(pg->Sql("postgres", "CREATE ROLE " + role + " LOGIN CONNECTION LIMIT 1", nullptr, &why)) << why;
    ASSERT_TRUE(pg->Sql("postgres", "ALTER DATABASE " + db + " OWNER TO " + role, nullptr, &why)) << why;
    std::string url = pg->Url(db);
    url.replace(url.find("user=vek"), 8, "user=" + role);

    TempFolder folder;
    std::vector<std::unique_ptr<SimTerminal>> sims;
    std::string list;
    for (int i = 0; i < 6; ++i) {
        sims.push_back(std::make_unique<SimTerminal>(SimSetup{sim::Sample_State(4, 2)}));
        ASSERT_TRUE(sims.back()->Started());
        list += (list.empty() ? "" : ",") + sims.back()->Path();
    }
    const Run_Result into = Run_Vek("--wait 200 collect --jobs 6 --ports " + list + " --into " + Quote(url));
    EXPECT_EQ(into.status, 0) << into.out;
    EXPECT_NE(into.out.find("6 ports, 0 failed, 24 records"), std::string::npos) << into.out;

    std::string file = (folder.path() / "ports.txt").string();
    {
        std::ofstream out(file);
        for (auto& s : sims) out << s->Path() << "\n";
    }
    const Run_Result add = Run_Vek("collect --queue " + Quote(url) + " --add-ports " + file);
    ASSERT_EQ(add.status, 0) << add.out;
    const Run_Result queue = Run_Vek("--wait 200 collect --jobs 6 --queue " + Quote(url) + " --delete-after");
    EXPECT_EQ(queue.status, 0) << queue.out;
    EXPECT_NE(queue.out.find("6 ports taken by "), std::string::npos) << queue.out;
    EXPECT_NE(queue.out.find("0 failed, 24 records"), std::string::npos) << queue.out;
    for (auto& s : sims) EXPECT_TRUE(s->File(0).records.empty());
    EXPECT_EQ(One(pg, db, "SELECT count(*) FROM records"), "48");
}

// A lease taken away while its upload runs: the collector does not renew
// it, stops that upload at the next record with nothing stored, and takes
// the port over once the other's lease lapses.
TEST(CollectQueue, ALostLeaseStopsTheUploadAndTheLapsedOneIsTakenOver) {
    VEK_NEED_POSTGRES(pg, db);
    SimSetup setup{sim::Sample_State(60, 3)};
    setup.line_time = true;
    SimTerminal sim(setup);
    ASSERT_TRUE(sim.Started());
    const std::string url = pg->Url(db);
    TempFolder folder;
    const std::string file = (folder.path() / "ports.txt").string();
    {
        std::ofstream out(file);
        out << sim.Path() << "\n";
    }
    ASSERT_EQ(Run_Vek("collect --queue " + Quote(url) + " --add-ports " + file).status, 0);
    const std::string log = (folder.path() / "c.log").string();
    const pid_t pid = Spawn_Logged({VEK_CLI_EXE, "--wait", "300", "collect", "--queue", url, "--jobs", "2", "--lease", "1",
                             "--delete-after"},
                            log);
    ASSERT_GT(pid, 0);
    const std::string me = Host_Name() + ":" + std::to_string(pid);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // Taken once the first records came in (an ACK a field).
    bool stolen = false;
    while (!stolen && Clock::now() < deadline) {
        if (sim.Host_Bytes().size() > 40) {
            std::vector<std::string> rows;
            std::string why;
            ASSERT_TRUE(pg->Sql(db,
                                "UPDATE queue_ports SET owner = 'thief', lease_until = clock_timestamp() + "
                                "interval '2 seconds' WHERE owner = '" + me + "' RETURNING port",
                                &rows, &why))
                << why;
            stolen = !rows.empty();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(stolen) << Read(log);
    const int status = Wait_Until(pid, deadline);
    const std::string out = Read(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    EXPECT_NE(out.find("the lease on the terminal was lost; nothing stored, the terminal keeps its records"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ok (taken over from thief)"), std::string::npos) << out;
    EXPECT_NE(out.find("2 ports taken by " + me + " (1 taken over from a lapsed lease), 1 failed, 60 records"),
              std::string::npos)
        << out;
    EXPECT_EQ(One(pg, db, "SELECT count(*) FROM records"), "60");
    EXPECT_EQ(One(pg, db, "SELECT last_collector || ' ' || last_result FROM queue_ports"), me + " ok");
    EXPECT_TRUE(sim.File(0).records.empty());
}

TEST(CollectQueue, WrongUsesAreRefusedBeforeAnyTerminalIsAsked) {
    TempFolder folder;
    const struct {
        std::string args;
        const char* says;
    } cases[] = {
        {"collect --queue sqlite:" + (folder.path() / "q.db").string(), "--queue takes a PostgreSQL server"},
        {"collect --queue postgresql:///x --into sqlite:a.db", "no --into"},
        {"collect --queue postgresql:///x --out dir", "no --out"},
        {"collect --queue postgresql:///x --ports a,b", "--add-ports fills it"},
        {"collect --queue postgresql:///x --format tsv", "not a file format"},
        {"collect --add-ports ports.txt --out dir", "give it with --queue"},
        {"collect --queue postgresql:///x --lease 0", "--lease"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Run_Result r = Run_Vek(c.args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "q.db"));
}

}  // namespace
}  // namespace vek::test
