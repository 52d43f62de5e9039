// Fault soak: many whole-file uploads against the simulated terminal, each
// with random faults on the line (silence, NAK, corrupted checksums, parity
// errors, hang-ups, slow answers, cut blocks, a write that fails). For every
// run: a call that succeeds produced the terminal's file byte for byte; a
// call that fails says so (0 and a code) and leaves at most the complete
// fields before the fault, never a file that looks complete.
//
// The terminal sits behind the in-memory device, so a run costs no line
// time; a slow answer is one the read gives up on. Runs: --runs=N (1000).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "context/context.h"
#include "device/memory/memory_device.h"
#include "memory_peer.h"
#include "soak_options.h"
#include "support/library_reset.h"
#include "support/sim_terminal.h"
#include "support/temp_folder.h"
#include "vek/vek.h"

namespace vek::test {
namespace {

using sim::Bytes;

struct Format {
    const char* file;  // UPLOAD.SET
    const char* separator;
    const char* line_end;
    bool header;
};
const Format kFormats[] = {
    {"',' CRLF Yes\n", ",", "\r\n", true},
    {"';' LF No\n", ";", "\n", false},
    {"None CR Yes\n", "", "\r", true},
    {"Space None No\n", " ", "", false},
};

// What the output file holds after each field on the wire: [k] after k
// fields (the leading field first); the last is the complete file.
std::vector<std::string> Output_After_Each_Field(const sim::DataFile& file, const Format& f) {
    std::vector<std::string> after{""};
    std::string out;
    if (f.header) out += file.name + f.line_end;
    after.push_back(out);
    if (file.field_count == 0) return after;
    for (const auto& record : file.records) {
        for (std::size_t i = 0; i < file.field_count; ++i) {
            out += record[i];
            out += i + 1 < file.field_count ? f.separator : f.line_end;
            after.push_back(out);
        }
    }
    return after;
}

struct Tally {
    long runs = 0;
    long runs_with_faults = 0;
    long faults_injected = 0;
    long recovered = 0;        // faults fired, and still a byte-exact file
    long reported = 0;         // 0, and no file that looks complete
    long refused = 0;          // of them: no code, the terminal refused a command
    long clean = 0;            // no fault, byte-exact
    long silent_losses = 0;    // success with a wrong file, or a failure that does not say so
    std::vector<std::string> losses;
};

class UploadSoak {
public:
    explicit UploadSoak(std::uint32_t seed) : rng_(seed) {}

    void Run_One(Tally& t, long index) {
        Reset_Test_Library();

        const int designator = Pick(0, 8);
        sim::TerminalState state;
        sim::DataFile& file = state.files[static_cast<std::size_t>(designator)];
        file.name = "DATA" + std::to_string(designator);
        file.field_count = static_cast<std::size_t>(Pick(0, 9) == 0 ? 0 : Pick(1, 6));
        const int records = Pick(0, 12);
        for (int r = 0; r < records; ++r) {
            std::vector<Bytes> record;
            for (std::size_t f = 0; f < file.field_count; ++f) record.push_back(Random_Field());
            file.records.push_back(record);
        }
        const Format& format = kFormats[Pick(0, 3)];
        const std::vector<std::string> stages = Output_After_Each_Field(file, format);
        const std::string& expected = stages.back();
        const long fields_on_wire = 1 + records * static_cast<long>(file.field_count);

        sim::FaultPlan plan;
        std::vector<std::string> rules;
        const int n_faults = Pick(0, 4) == 0 ? 0 : Pick(1, 2);
        long fail_write = -1;
        for (int i = 0; i < n_faults; ++i) {
            const std::string rule = Random_Rule(fields_on_wire);
            if (rule == "write") {
                fail_write = Pick(0, static_cast<int>(8 + 2 * fields_on_wire));
                rules.push_back("write#" + std::to_string(fail_write));
                continue;
            }
            std::string error;
            if (!sim::Parse_Fault(rule, plan, &error)) ADD_FAILURE() << rule << ": " << error;
            rules.push_back(rule);
        }

        sim::MemoryPeer peer(sim::Terminal(state, sim::LineFormat{}, plan));
        mem::Device().Set_Peer(&peer);
        mem::Device().fail_write_index = fail_write;
        long writes_tried = 0;
        VEK_Set_Trace_Handler(&Count_Writes, &writes_tried);

        std::remove("out.csv");
        folder_.Write("UPLOAD.SET", format.file);
        VEK_Remot_Set_Comm("mem:soak", 9600, 8, 0, 0);
        VEK_Remot_Open_Comm();
        const int result = VEK_Upload_File(std::string(1, static_cast<char>('0' + designator)).c_str(), "out.csv");
        const int code = VEK_Get_Last_Error();
        VEK_Remot_Close_Comm();
        VEK_Set_Trace_Handler(nullptr, nullptr);
        mem::Device().Set_Peer(nullptr);
        const std::string output = folder_.Read("out.csv");

        int fired = 0;
        for (const sim::FaultRule& r : peer.Term().Faults().rules) fired += r.seen >= r.from ? 1 : 0;
        if (fail_write >= 0 && writes_tried > fail_write) ++fired;

        ++t.runs;
        t.faults_injected += fired;
        if (fired > 0) ++t.runs_with_faults;
        const bool exact = output == expected;
        // A failure leaves the complete fields before the fault: the file
        // as it stood after some field short of the last (which may read
        // the same as the whole file when every later field is empty).
        bool incomplete = false;
        for (std::size_t k = 0; k + 1 < stages.size(); ++k) incomplete = incomplete || output == stages[k];
        std::string loss;
        if (result == 1 && !exact) {
            loss = "success with a file that differs";
        } else if (result == 0 && !incomplete) {
            loss = exact ? "failure that left a complete file" : "failure that left a file that is no field boundary";
        } else if (result != 0 && result != 1) {
            loss = "result " + std::to_string(result);
        }
        if (!loss.empty()) {
            ++t.silent_losses;
            std::string what = "run " + std::to_string(index) + ": " + loss + " (code " + std::to_string(code) + "; ";
            for (const auto& r : rules) what += r + " ";
            t.losses.push_back(what + ")");
        } else if (result == 1) {
            ++(fired > 0 ? t.recovered : t.clean);
        } else {
            ++t.reported;
            // No code: the terminal refused a command (its answer was no ACK).
            if (code == 0) ++t.refused;
        }
        // Without a fault on the line the upload must succeed.
        if (fired == 0 && result != 1) {
            ADD_FAILURE() << "run " << index << ": failed without a fault (code " << code << ")";
        }
    }

private:
    static void VEK_CALL Count_Writes(void* ctx, int direction, const unsigned char*, std::size_t, std::uint64_t) {
        if (direction == VEK_TRACE_OUT) ++*static_cast<long*>(ctx);
    }

    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // Any bytes but zero (which ends a field's text in the output).
    Bytes Random_Field() {
        Bytes field(static_cast<std::size_t>(Pick(0, 40)), '\0');
        for (char& c : field) c = static_cast<char>(Pick(1, 255));
        return field;
    }

    std::string Random_Rule(long fields) {
        const std::string field = std::to_string(Pick(0, static_cast<int>(fields)));
        switch (Pick(0, 13)) {
            case 0: return "silent@field:" + field;
            case 1: return "nak@command:CU";
            case 2: return "badsum@field:" + field + "#1-" + std::to_string(Pick(1, 5));  // 4+ cannot recover
            case 3: return "parity=" + std::to_string(Pick(0, 3)) + "@field:" + field;
            case 4: return "parity@online:t";
            case 5: return "hangup=" + std::to_string(Pick(0, 4)) + "@field:" + field;
            case 6: return "slow@field:" + field;
            case 7: return "slow@reply:RX";
            case 8: return "truncate@field:" + field;
            case 9: return "silent@reply:RX";
            case 10: return "slow@online:" + std::string(Pick(0, 1) ? "u" : "t");
            case 11: return "wrongbyte@online:enq";
            case 12: return "badsum@field:" + field + "#*";
            default: return "write";
        }
    }

    std::mt19937 rng_;
    TempFolder folder_;
};

TEST(UploadSoak, EveryRunIsByteExactOrReportedNothingLostSilently) {
    const long runs = Soak_Options().runs;
    UploadSoak soak(Soak_Options().seed);
    Tally t;
    for (long i = 0; i < runs; ++i) soak.Run_One(t, i);
    std::printf(
        "upload soak: %ld runs (seed %u), %ld with faults, %ld faults injected, %ld recovered, %ld reported "
        "(%ld of them refusals with no code), %ld clean, %ld silent losses\n",
        t.runs, Soak_Options().seed, t.runs_with_faults, t.faults_injected, t.recovered, t.reported, t.refused,
        t.clean, t.silent_losses);
    for (const auto& l : t.losses) ADD_FAILURE() << l;
    EXPECT_EQ(t.silent_losses, 0);
    EXPECT_EQ(t.runs, runs);
    EXPECT_GT(t.faults_injected, 0);
    EXPECT_GT(t.recovered, 0);
    EXPECT_GT(t.reported, 0);
}

// The same over a real pseudo-terminal with real time-outs (wait time
// 200 ms): an answer 50 ms late is still taken, one 400 ms late is not; a
// hang-up closes the line under the host. Fewer runs: each costs line time.
TEST(UploadSoak, OverAPseudoTerminalWithRealTimeouts) {
    const long runs = Soak_Options().pty_runs;
    std::mt19937 rng(Soak_Options().seed);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    TempFolder folder;
    folder.Write("UPLOAD.SET", kFormats[0].file);
    long recovered = 0, reported = 0, clean = 0, losses = 0, injected = 0;
    for (long i = 0; i < runs; ++i) {
        Reset_Test_Library();
        const int records = pick(1, 6);
        sim::TerminalState state = sim::Sample_State(static_cast<std::size_t>(records), static_cast<std::size_t>(pick(1, 4)));
        const std::vector<std::string> stages = Output_After_Each_Field(state.files[0], kFormats[0]);
        const std::string field = std::to_string(pick(0, static_cast<int>(stages.size()) - 2));
        static const char* const kActions[] = {"slow=50", "slow=400", "hangup=1", "silent", "badsum", "nak", "none"};
        const std::string action = kActions[pick(0, 6)];
        std::vector<std::string> rules;
        if (action == "nak") {
            rules.push_back("nak@command:CU");
        } else if (action != "none") {
            rules.push_back(action + "@field:" + field);
        }
        SimTerminal terminal(SimSetup{state, rules});
        terminal.Open_Port(200);
        std::remove("out.csv");
        const int result = VEK_Upload_File("0", "out.csv");
        const int code = VEK_Get_Last_Error();
        VEK_Remot_Close_Comm();
        terminal.Stop();
        const std::string output = folder.Read("out.csv");
        bool incomplete = false;
        for (std::size_t k = 0; k + 1 < stages.size(); ++k) incomplete = incomplete || output == stages[k];
        if (action != "none") ++injected;
        if (result == 1 && output == stages.back()) {
            ++(action == "none" ? clean : recovered);
        } else if (result == 0 && incomplete) {
            ++reported;
        } else {
            ++losses;
            ADD_FAILURE() << "pty run " << i << " (" << action << " at field " << field << "): result " << result
                          << ", code " << code;
        }
        if ((action == "none" || action == "slow=50") && result != 1) {
            ADD_FAILURE() << "pty run " << i << ": " << action << " must not fail the upload (code " << code << ")";
        }
    }
    std::printf("upload soak over a pty: %ld runs, %ld faults injected, %ld recovered, %ld reported, %ld clean, "
                "%ld silent losses\n",
                runs, injected, recovered, reported, clean, losses);
    EXPECT_EQ(losses, 0);
    Reset_Test_Library();
}

}  // namespace
}  // namespace vek::test
