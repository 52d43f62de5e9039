// RS-485 multi-drop against simulated terminals sharing one pseudo-terminal:
// each selected in turn and uploaded from (every terminal holds other data),
// an identifier nobody answers to, and the tool's --id and select.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/eventually.h"
#include "support/run_command.h"
#include "support/sim_fixture.h"
#include "support/upload_expect.h"
#include "terminal.h"
#include "terminal_line.h"
#include "terminal_state.h"
#include "vek/vek.h"

namespace vek::test {
namespace {

constexpr std::uint8_t SYN = 0x16, ENQ = 0x05, CR = 0x0D;
const char* const kIds[] = {"A1", "B7", "C3"};

// Each terminal's data file 0 names its owner in every field, and the three
// differ in size, so an upload from the wrong one cannot pass.
sim::TerminalState Terminal_State(const std::string& id, std::size_t records) {
    sim::TerminalState state = sim::Sample_State(records, 3);
    state.identifier = id;
    state.files[0].name = "FROM" + id;
    for (std::size_t r = 0; r < state.files[0].records.size(); ++r) {
        for (std::size_t f = 0; f < state.files[0].records[r].size(); ++f) {
            state.files[0].records[r][f] = id + "R" + std::to_string(r + 1) + "F" + std::to_string(f + 1);
        }
    }
    return state;
}

// A host byte as the line saw it.
struct LineByte {
    std::uint8_t value;
    sim::Parity parity;
};

// Host bytes as the library's trace saw them, with their time stamps.
struct HostWrites {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> time_ns;
};

void VEK_CALL On_Trace(void* ctx, int direction, const unsigned char* bytes, size_t count, uint64_t time_ns) {
    if (direction != VEK_TRACE_OUT) return;
    auto* w = static_cast<HostWrites*>(ctx);
    for (size_t i = 0; i < count; ++i) {
        w->bytes.push_back(bytes[i]);
        w->time_ns.push_back(time_ns);
    }
}

class MultiDropE2eTest : public SimE2eTest<> {
protected:
    void SetUp() override {
        SimE2eTest::SetUp();
        SimSetup setup;
        for (std::size_t i = 0; i < 3; ++i) setup.drops.push_back(Terminal_State(kIds[i], 4 + 3 * i));
        states_ = setup.drops;
        Serve(std::move(setup));
        if (HasFatalFailure()) return;
        ASSERT_EQ(VEK_Rs485_Set_Comm(term().Path().c_str(), 9600, 8, 0, 0), 1);
        VEK_Set_Trace_Handler(&On_Trace, &host_);
    }

    std::vector<LineByte> Line() {
        std::vector<LineByte> line;
        for (const HostByte& b : term().Host_Line()) line.push_back(LineByte{b.value, b.parity});
        return line;
    }

    // The wire bytes the host wrote from index `from` were paced: each one
    // at least 25 ms after the one before.
    void Expect_Paced(std::size_t from, std::size_t n) {
        ASSERT_LE(from + n, host_.bytes.size());
        for (std::size_t i = from + 1; i < from + n; ++i) {
            EXPECT_GE(host_.time_ns[i] - host_.time_ns[i - 1], 25'000'000u) << "byte " << i;
        }
    }

    std::vector<sim::TerminalState> states_;
    HostWrites host_;
};

TEST_F(MultiDropE2eTest, EachTerminalSelectedInTurnUploadsItsOwnData) {
    // The fixture's folder holds no UPLOAD.SET: ',' CR and a header line.
    const Upload_Format_Bytes format;
    ASSERT_EQ(VEK_Wait_Time(500), 1);
    for (int pass = 0; pass < 2; ++pass) {  // back to the first after the last
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(kIds[i]);
            const std::size_t start = host_.bytes.size();
            ASSERT_EQ(VEK_Rs485_MDropStart(), 1);
            ASSERT_EQ(VEK_Rs485_CheckID(const_cast<char*>(kIds[i])), 1);
            EXPECT_EQ(VEK_Get_Last_Error(), 0);
            const std::vector<std::uint8_t> frames{SYN, 'M', 'D', SYN, ENQ, static_cast<std::uint8_t>(kIds[i][0]),
                                                   static_cast<std::uint8_t>(kIds[i][1])};
            ASSERT_GE(host_.bytes.size(), start + frames.size());
            EXPECT_EQ(std::vector<std::uint8_t>(host_.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                                host_.bytes.end()),
                      frames);
            Expect_Paced(start, 3);
            Expect_Paced(start + 3, 4);
            EXPECT_EQ(term().Server().With_Line([](sim::TerminalLine& l) { return l.Selected(); }), static_cast<int>(i));

            VEK_Remot_Open_Comm();  // at the mark parity the selection left
            ASSERT_EQ(VEK_Get_Last_Error(), 0);
            const std::string out = std::string("upload_") + kIds[i] + ".csv";
            ASSERT_EQ(VEK_Upload_File("0", out.c_str()), 1);
            EXPECT_EQ(folder().Read(out), Expected_Output(states_[i].files[0], format));
            VEK_Remot_Close_Comm();
        }
    }

    // The line saw every start sequence at space parity and everything else
    // (selections and the whole conversations) at mark parity. The ESC that
    // ends a conversation is left out: it is the last byte before the port
    // closes, and the simulated terminal may read it only after the port's
    // settings changed again (the pty's drain does not wait for its reader).
    const auto line = Line();
    constexpr std::uint8_t kStart[] = {SYN, 'M', 'D'};
    constexpr std::uint8_t kEsc = 0x1B;
    std::size_t space = 0;
    for (std::size_t k = 0; k < line.size(); ++k) {
        if (line[k].value == kEsc) continue;
        if (line[k].parity == sim::Parity::Space) {
            ++space;
            EXPECT_EQ(line[k].value, kStart[(space - 1) % 3]) << k;
        } else {
            EXPECT_EQ(line[k].parity, sim::Parity::Mark) << "host byte " << k;
        }
    }
    EXPECT_EQ(space, 2u * 3u * 3u);
}

TEST_F(MultiDropE2eTest, IdentifierNobodyAnswersToTimesOutAndEndsWithCr) {
    ASSERT_EQ(VEK_Wait_Time(200), 1);
    ASSERT_EQ(VEK_Rs485_MDropStart(), 1);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(VEK_Rs485_CheckID(const_cast<char*>("Z9")), 0);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(VEK_Get_Last_Error(), -4);
    // The 1500 ms answer window, not the wait time of 200 ms.
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::milliseconds(6000));

    const std::vector<std::uint8_t> frame{SYN, ENQ, 'Z', '9', CR};
    ASSERT_GE(host_.bytes.size(), frame.size());
    EXPECT_EQ(std::vector<std::uint8_t>(host_.bytes.end() - 5, host_.bytes.end()), frame);
    EXPECT_EQ(term().Server().With_Line([](sim::TerminalLine& l) { return l.Selected(); }), -1);
    // The line carried the frame and then the CR (the terminals' view).
    ASSERT_TRUE(Eventually([&] { return !Line().empty() && Line().back().value == CR; }));
    const auto line = Line();
    ASSERT_GE(line.size(), frame.size());
    for (std::size_t k = 0; k < frame.size(); ++k) EXPECT_EQ(line[line.size() - frame.size() + k].value, frame[k]) << k;

    // Nobody selected: the handshake goes unanswered, within the wait time
    // that was set before the selection.
    VEK_Remot_Open_Comm();
    ASSERT_EQ(VEK_Get_Last_Error(), 0);
    const auto online = std::chrono::steady_clock::now();
    EXPECT_EQ(VEK_Remot_Online(), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -4);
    EXPECT_LT(std::chrono::steady_clock::now() - online, std::chrono::milliseconds(1400));
}

#ifdef VEK_CLI_EXE
TEST_F(MultiDropE2eTest, ToolSelectsBeforeTheSubcommand) {
    Run_Result r = Run_Vek_On_Terminal("--id C3 upload 0 c3.csv", 500);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(folder().Read("c3.csv"), Expected_Output(states_[2].files[0], Upload_Format_Bytes{",", "\n", false}));

    r = Run_Vek_On_Terminal("--id A1 upload 0 a1.csv", 500);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(folder().Read("a1.csv"), Expected_Output(states_[0].files[0], Upload_Format_Bytes{",", "\n", false}));

    r = Run_Vek_On_Terminal("select B7", 500);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("terminal B7 selected"), std::string::npos) << r.out;
    EXPECT_EQ(term().Server().With_Line([](sim::TerminalLine& l) { return l.Selected(); }), 1);

    r = Run_Vek_On_Terminal("--id Z9 status", 500);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("terminal Z9 did not take the selection: Read Time Out (error -4)"), std::string::npos)
        << r.out;

    r = Run_Vek_On_Terminal("--id ABCDEFGHI status", 500);
    EXPECT_EQ(r.status, 2) << r.out;
}

TEST(MultiDropToolTest, BuiltInTerminalBecomesALineOfThree) {
    Run_Result r = Run_Vek("--port sim --id SIM02 status");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("ORDSIM02"), std::string::npos) << r.out;
    r = Run_Vek("-p sim select SIM04");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("terminal SIM04 did not take the selection"), std::string::npos) << r.out;
}
#endif

}  // namespace
}  // namespace vek::test
