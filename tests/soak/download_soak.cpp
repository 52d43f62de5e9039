// Fault soak of the download: whole task files and free tasks sent to the
// simulated terminal with random faults (NAKed blocks, silent prompts and
// closing bytes, slow answers, hang-ups, refused commands, parity errors, a
// write that fails). For every run: a call that succeeds left exactly the
// task of the file in the terminal (its canonical text equals the sample
// file, byte for byte); a call that fails says so. Runs: --downloads=N (200).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "context/context.h"
#include "device/memory/memory_device.h"
#include "memory_peer.h"
#include "soak_options.h"
#include "support/library_reset.h"
#include "support/samples.h"
#include "support/temp_folder.h"
#include "task_text.h"
#include "vek/vek.h"

namespace vek::test {
namespace {

// Each run ends in exactly one of recovered, reported, clean or silent_losses, so those four add
// up to runs. faults_injected counts fired faults, so one run can add two.
struct Tally {
    long runs = 0;
    long runs_with_faults = 0;
    long faults_injected = 0;
    long recovered = 0;
    long reported = 0;
    long clean = 0;
    long silent_losses = 0;
    std::vector<std::string> losses;
};

struct Outcome {
    int result = 0;
    int code = 0;
    std::string stored;  // what the terminal holds, as a task file
    int fired = 0;
};

// Runs each download twice from one generator state, first without faults and then with them, and
// takes what the first left in the terminal as the expected result of the second.
class DownloadSoak {
public:
    explicit DownloadSoak(std::uint32_t seed) : rng_(seed) {}

    // One whole session on a reset library and a new simulated terminal. The rules go to the
    // simulator, while fail_write is the index of the device write that fails, -1 for none.
    Outcome Download(bool free_task, const std::vector<std::string>& rules, long fail_write) {
        Reset_Test_Library();
        sim::FaultPlan plan;
        for (const auto& rule : rules) {
            std::string error;
            if (!sim::Parse_Fault(rule, plan, &error)) ADD_FAILURE() << rule << ": " << error;
        }
        sim::MemoryPeer peer(sim::Terminal(sim::TerminalState{}, sim::LineFormat{}, plan));
        mem::Device().Set_Peer(&peer);
        mem::Device().fail_write_index = fail_write;
        long writes_tried = 0;
        VEK_Set_Trace_Handler(&Count_Writes, &writes_tried);
        VEK_Remot_Set_Comm("mem:soak", 9600, 8, 0, 0);
        VEK_Remot_Open_Comm();
        Outcome o;
        // This Pick is the only draw from rng_ in a download, and only for a whole task file, so
        // seeding before the call fixes which file is sent.
        o.result = free_task ? VEK_Download_Freetask(Sample_Path("free.txt").c_str())
                             : VEK_Download_File(Sample_Path(Pick(0, 1) ? "full.tsk" : "small.tsk").c_str());
        // Read before the finish and close calls, so that the code kept is the download's own.
        o.code = VEK_Get_Last_Error();
        VEK_Download_Finish();
        VEK_Remot_Close_Comm();
        // The handler was given the address of writes_tried and the device that of peer, both
        // locals, so both are detached before this function returns.
        VEK_Set_Trace_Handler(nullptr, nullptr);
        mem::Device().Set_Peer(nullptr);
        const sim::TerminalState& state = peer.Term().State();
        o.stored = free_task ? sim::Free_Task_Text(state.task) : sim::Task_File_Text(state);
        // A rule counts once when its matches reach the first one it applies to, however many more
        // it hits; a rule whose place never came up adds nothing.
        for (const sim::FaultRule& r : peer.Term().Faults().rules) o.fired += r.seen >= r.from ? 1 : 0;
        // The index starts at 0: with fail_write 5 the fault has fired once six writes were tried.
        // A download that ended sooner never met it.
        if (fail_write >= 0 && writes_tried > fail_write) ++o.fired;
        return o;
    }

    void Run_One(Tally& t, long index) {
        const bool free_task = Pick(0, 3) == 0;
        // Pick the task file first, so the fault-free run sends the same one.
        const std::uint32_t state = static_cast<std::uint32_t>(rng_());
        std::vector<std::string> rules;
        long fail_write = -1;
        const int n_faults = Pick(0, 4) == 0 ? 0 : Pick(1, 2);
        for (int i = 0; i < n_faults; ++i) {
            const std::string rule = Random_Rule(free_task);
            // A failing write happens in the device, not in the simulated terminal, so it becomes
            // an index; the text pushed here only names it in a loss report.
            if (rule == "write") {
                fail_write = Pick(0, 400);
                rules.push_back("write#" + std::to_string(fail_write));
            } else {
                rules.push_back(rule);
            }
        }
        rng_.seed(state);
        const Outcome clean = Download(free_task, {}, -1);
        // Returns to the state the first download started from, so the same file is sent. It also
        // keeps the number of draws spent on fault rules from shifting later runs.
        rng_.seed(state);
        std::vector<std::string> sim_rules;
        for (const auto& r : rules) {
            if (r.rfind("write#", 0) != 0) sim_rules.push_back(r);
        }
        const Outcome o = Download(free_task, sim_rules, fail_write);

        if (clean.result != 1) ADD_FAILURE() << "run " << index << ": the fault-free download failed";
        ++t.runs;
        t.faults_injected += o.fired;
        if (o.fired > 0) ++t.runs_with_faults;
        std::string loss;
        // Only success promises the whole task, so what a failed download left is not compared.
        if (o.result == 1 && o.stored != clean.stored) loss = "success with a task that differs";
        if (o.result != 0 && o.result != 1) loss = "result " + std::to_string(o.result);
        if (!loss.empty()) {
            ++t.silent_losses;
            std::string what = "run " + std::to_string(index) + ": " + loss + " (code " + std::to_string(o.code) + "; ";
            for (const auto& r : rules) what += r + " ";
            t.losses.push_back(what + ")");
        } else if (o.result == 1) {
            ++(o.fired > 0 ? t.recovered : t.clean);
        } else {
            ++t.reported;
        }
        if (o.fired == 0 && o.result != 1) ADD_FAILURE() << "run " << index << ": failed without a fault";
    }

    // The terminal's canonical task of a sample file equals the file.
    void Check_Baseline() {
        // The generator is put back afterwards, so this check does not change which runs a seed
        // gives.
        const std::mt19937 kept = rng_;
        const Outcome o = Download(false, {}, -1);
        rng_ = kept;
        ASSERT_EQ(o.result, 1);
        // The outcome does not say which file was drawn, so the text of either is accepted.
        EXPECT_TRUE(o.stored == Read(Sample_Path("full.tsk")) || o.stored == Read(Sample_Path("small.tsk")));
    }

private:
    static std::string Read(const std::string& path) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        std::string s;
        if (f == nullptr) return s;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
        return s;
    }

    static void VEK_CALL Count_Writes(void* ctx, int direction, const unsigned char*, std::size_t, std::uint64_t) {
        if (direction == VEK_TRACE_OUT) ++*static_cast<long*>(ctx);
    }

    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    std::string Random_Rule(bool free_task) {
        static const char* const kTask[] = {"CGS", "BF", "BP", "CF", "CGV", "CGC", "CGP", "CGT"};
        const std::string section = free_task ? "CF0" : kTask[Pick(0, 7)];
        const int n = Pick(1, 12);
        const std::string nth = std::to_string(n);
        // With n = 3 and a second draw of 4, the first case gives #3-7, five blocks refused in a
        // row. The spans run from 2 to 12 blocks, so they fall on both sides of the ten that end
        // the transfer.
        switch (Pick(0, 11)) {
            // A block sent again counts again: 10 NAKs in a row give it up.
            case 0: return "nak@block:" + section + "#" + nth + "-" + std::to_string(n + Pick(1, 11));
            case 1: return "nak@block:" + section + "#" + nth;
            case 2: return "silent@prompt:" + section + "#" + nth;
            case 3: return "silent@closing:" + section;
            case 4: return "slow@block:" + section + "#" + nth;
            case 5: return "hangup=" + std::to_string(Pick(0, 1)) + "@block:" + section + "#" + nth;
            case 6: return "nak@command:" + section;
            case 7: return "parity@online:t";
            case 8: return "silent@command:CK" + std::to_string(Pick(0, 8));
            case 9: return "wrongbyte@block:" + section + "#" + nth;
            case 10: return "slow@online:enq";
            default: return "write";
        }
    }

    std::mt19937 rng_;
    TempFolder folder_;
};

TEST(DownloadSoak, EverySuccessLeavesTheWholeTaskAndEveryFailureSaysSo) {
    const long runs = Soak_Options().downloads;
    DownloadSoak soak(Soak_Options().seed);
    soak.Check_Baseline();
    Tally t;
    for (long i = 0; i < runs; ++i) soak.Run_One(t, i);
    std::printf(
        "download soak: %ld runs (seed %u), %ld with faults, %ld faults injected, %ld recovered, %ld reported, "
        "%ld clean, %ld silent losses\n",
        t.runs, Soak_Options().seed, t.runs_with_faults, t.faults_injected, t.recovered, t.reported, t.clean,
        t.silent_losses);
    for (const auto& l : t.losses) ADD_FAILURE() << l;
    EXPECT_EQ(t.silent_losses, 0);
    EXPECT_EQ(t.runs, runs);
    // Both outcomes must turn up, which guards against a soak whose faults have no effect; a very
    // small --downloads can therefore fail here.
    EXPECT_GT(t.recovered, 0);
    EXPECT_GT(t.reported, 0);
}

}  // namespace
}  // namespace vek::test
