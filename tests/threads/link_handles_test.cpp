// Link handles on threads: many links, each on its own simulated terminal
// (a real pseudo-terminal), used at the same time from threads of one
// process. Each link's uploads and downloads come out byte for byte as a lone
// caller's would (built with -fsanitize=thread in CI, where a race between
// two links' state fails the run); a port held by one link is refused to
// another; a link destroyed on another thread lets go of its port.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/library_reset.h"
#include "support/samples.h"
#include "support/sim_terminal.h"
#include "support/temp_folder.h"
#include "task_text.h"
#include "vek/vek.h"

namespace vek::test {
namespace {

// What VEK_Upload_File writes for data file 0 of Sample_State(records,
// fields) under UPLOAD.SET "',' CRLF Yes": the leading field, then each
// record's fields "R<r>F<f>" joined by commas.
std::string Upload_Text(int records, int fields) {
    std::string text = "DATA0\r\n";
    for (int r = 1; r <= records; ++r) {
        for (int f = 1; f <= fields; ++f) {
            text += 'R' + std::to_string(r) + 'F' + std::to_string(f) + (f < fields ? "," : "\r\n");
        }
    }
    return text;
}

// What one link's handlers received; each is called only on its link's thread.
struct Counts {
    long traced = 0;
    std::vector<std::string> messages;
    bool uploading = false;
    std::vector<std::pair<long, long>> upload_progress;
    std::vector<std::pair<long, long>> download_progress;
};

void VEK_CALL Count_Progress(void* ctx, long done, long total) {
    auto* c = static_cast<Counts*>(ctx);
    (c->uploading ? c->upload_progress : c->download_progress).emplace_back(done, total);
}

void VEK_CALL Count_Trace(void* ctx, int, const unsigned char*, std::size_t n, std::uint64_t) {
    static_cast<Counts*>(ctx)->traced += static_cast<long>(n);
}
void VEK_CALL Count_Message(void* ctx, const char* text) { static_cast<Counts*>(ctx)->messages.emplace_back(text); }

class LinkHandlesTest : public ::testing::Test {
protected:
    void SetUp() override { Reset_Test_Library(); }
    void TearDown() override { Reset_Test_Library(); }
};

TEST_F(LinkHandlesTest, SixteenLinksOnSixteenTerminalsUploadAndDownloadAtOnce) {
    constexpr int kLinks = 16;
    constexpr int kRounds = 2;
    TempFolder folder;
    folder.Write("UPLOAD.SET", "',' CRLF Yes\n");
    const std::string tasks[2] = {Read_Whole(Sample_Path("small.tsk")), Read_Whole(Sample_Path("full.tsk"))};
    ASSERT_FALSE(tasks[0].empty());
    ASSERT_FALSE(tasks[1].empty());

    // Terminals that differ, so that a record or a task crossing from one
    // link to another shows.
    auto records = [](int i) { return 1 + i % 5; };
    auto fields = [](int i) { return 1 + i % 3; };
    std::vector<std::unique_ptr<SimTerminal>> terminals;
    for (int i = 0; i < kLinks; ++i) {
        terminals.push_back(std::make_unique<SimTerminal>(
            SimSetup{sim::Sample_State(static_cast<std::size_t>(records(i)), static_cast<std::size_t>(fields(i)))}));
        ASSERT_TRUE(terminals.back()->Started());
    }

    std::vector<Counts> counts(kLinks);
    std::vector<int> uploads_right(kLinks, 0), downloads_right(kLinks, 0);
    std::vector<std::string> failures(kLinks);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kLinks; ++i) {
        threads.emplace_back([&, i] {
            SimTerminal& terminal = *terminals[static_cast<std::size_t>(i)];
            VEK_Link* link = VEK_Link_Create();
            ASSERT_NE(link, nullptr);
            VEK_Link_Set_Trace_Handler(link, &Count_Trace, &counts[static_cast<std::size_t>(i)]);
            VEK_Link_Set_Message_Handler(link, &Count_Message, &counts[static_cast<std::size_t>(i)]);
            VEK_Link_Set_Progress_Handler(link, &Count_Progress, &counts[static_cast<std::size_t>(i)]);
            VEK_Link_Remot_Set_Debug_On(link);
            terminal.Open_Port(link, 1000);
            // Every link open before any transfer starts: they all run at once.
            ready++;
            while (ready.load() < kLinks) std::this_thread::yield();
            const std::string out = "out" + std::to_string(i) + ".csv";
            const std::string expected = Upload_Text(records(i), fields(i));
            const std::string& task = tasks[i % 2];
            for (int round = 0; round < kRounds; ++round) {
                counts[static_cast<std::size_t>(i)].uploading = true;
                const int uploaded = VEK_Link_Upload_File(link, "0", out.c_str());
                counts[static_cast<std::size_t>(i)].uploading = false;
                if (uploaded == 1 && folder.Read(out) == expected) {
                    uploads_right[static_cast<std::size_t>(i)]++;
                } else {
                    failures[static_cast<std::size_t>(i)] += "upload round " + std::to_string(round) + ": " +
                                                             folder.Read(out) + "\n";
                }
                const char* path = i % 2 == 0 ? "small.tsk" : "full.tsk";
                if (VEK_Link_Download_File(link, Sample_Path(path).c_str()) == 1 &&
                    terminal.Server().With_Terminal([](sim::Terminal& t) { return sim::Task_File_Text(t.State()); }) ==
                        task) {
                    downloads_right[static_cast<std::size_t>(i)]++;
                } else {
                    failures[static_cast<std::size_t>(i)] += "download round " + std::to_string(round) + "\n";
                }
                // The download emptied the data files: the next round uploads them again.
                terminal.Change([&](sim::TerminalState& s) {
                    sim::Fill_Sample(s.files[0], static_cast<std::size_t>(records(i)),
                                     static_cast<std::size_t>(fields(i)));
                });
            }
            EXPECT_EQ(VEK_Link_Get_Last_Error(link), VEK_ERR_NONE) << "link " << i;
            VEK_Link_Destroy(link);
        });
    }
    for (auto& t : threads) t.join();

    for (int i = 0; i < kLinks; ++i) {
        SCOPED_TRACE("link " + std::to_string(i));
        const auto at = static_cast<std::size_t>(i);
        EXPECT_EQ(uploads_right[at], kRounds) << failures[at];
        EXPECT_EQ(downloads_right[at], kRounds) << failures[at];
        // Each upload's final silence, shown under this link's debug switch
        // by this link's handler, and nothing of the others.
        EXPECT_EQ(counts[at].messages, std::vector<std::string>(kRounds, "Read Time Out"));
        EXPECT_GT(counts[at].traced, 0);
        // Progress: (r, records) after each record of this link's uploads,
        // and this link's downloads counted up to their own total.
        std::vector<std::pair<long, long>> upload_reports;
        for (int round = 0; round < kRounds; ++round) {
            for (long r = 1; r <= records(i); ++r) upload_reports.emplace_back(r, records(i));
        }
        EXPECT_EQ(counts[at].upload_progress, upload_reports);
        ASSERT_FALSE(counts[at].download_progress.empty());
        EXPECT_EQ(counts[at].download_progress.back().first, counts[at].download_progress.back().second);
    }
    // The classic link was never touched.
    EXPECT_EQ(VEK_Get_Last_Error(), VEK_ERR_NONE);
    EXPECT_STREQ(VEK_System_Error_Message(), "");
}

TEST_F(LinkHandlesTest, APortHeldByOneLinkIsRefusedToAnotherAsBusy) {
    SimTerminal terminal(SimSetup{});
    ASSERT_TRUE(terminal.Started());
    VEK_Link* first = VEK_Link_Create();
    VEK_Link* second = VEK_Link_Create();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    terminal.Open_Port(first, 300);

    // Another handle, and the classic link, as another program would be.
    struct Opener {
        const char* name;
        VEK_Link* link;
    };
    for (const Opener& o : {Opener{"another handle", second}, Opener{"the classic link", VEK_Link_Default()}}) {
        SCOPED_TRACE(o.name);
        // Both the test open of the settings and the open itself.
        EXPECT_EQ(VEK_Link_Remot_Set_Comm(o.link, terminal.Path().c_str(), 9600, 8, 0, 0), 0);
        for (const char* step : {"settings", "open"}) {
            SCOPED_TRACE(step);
            if (std::strcmp(step, "open") == 0) VEK_Link_Remot_Open_Comm(o.link);
            EXPECT_EQ(VEK_Link_Get_Last_Error(o.link), VEK_ERR_COMM);
            const std::string reason = VEK_Link_System_Error_Message(o.link);
            EXPECT_NE(reason.find("busy"), std::string::npos) << reason;
            EXPECT_NE(reason.find("held by another link in this process"), std::string::npos) << reason;
        }
    }
    // The holder is untouched: its terminal answers it.
    EXPECT_STREQ(VEK_Link_System_Error_Message(first), "");
    EXPECT_EQ(VEK_Link_Remot_Online(first), 1);
    EXPECT_EQ(VEK_Link_Remot_Offline(first), 1);

    // Let go, the port opens for the other handle.
    (void)VEK_Link_Remot_Close_Comm(first);
    terminal.Open_Port(second, 300);
    EXPECT_EQ(VEK_Link_Remot_Online(second), 1);
    VEK_Link_Destroy(first);
    VEK_Link_Destroy(second);
}

// The port's terminal settings as another opener of the device sees them.
struct Termios_View {
    tcflag_t iflag, oflag, cflag, lflag;
    speed_t ispeed, ospeed;
    bool operator==(const Termios_View&) const = default;
};
bool Read_Termios(int fd, Termios_View* out) {
    struct termios t {};
    if (::tcgetattr(fd, &t) != 0) return false;
    *out = Termios_View{t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, ::cfgetispeed(&t), ::cfgetospeed(&t)};
    return true;
}

TEST_F(LinkHandlesTest, ALinkDestroyedOnAnotherThreadWhileIdleLetsGoOfItsPort) {
    TempFolder folder;
    folder.Write("UPLOAD.SET", "',' CRLF Yes\n");
    SimTerminal terminal(SimSetup{sim::Sample_State(2, 2), {}, false, 19200, 7});
    ASSERT_TRUE(terminal.Started());
    // Opened before the link takes the port, so it can still look once the
    // port is exclusive.
    const int watch = ::open(terminal.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(watch, 0);
    Termios_View before{}, held{}, after{};
    ASSERT_TRUE(Read_Termios(watch, &before));

    VEK_Link* link = nullptr;
    std::thread user([&] {
        link = VEK_Link_Create();
        ASSERT_NE(link, nullptr);
        terminal.Open_Port(link, 300);
        EXPECT_EQ(VEK_Link_Upload_File(link, "0", "out.csv"), 1);
    });
    user.join();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(folder.Read("out.csv"), Upload_Text(2, 2));
    ASSERT_TRUE(Read_Termios(watch, &held));
    EXPECT_FALSE(held == before) << "the link did not set the port up (19200 baud, 7 bits)";

    std::thread destroyer([&] { VEK_Link_Destroy(link); });
    destroyer.join();

    // Closed with its settings put back, and free for another link.
    ASSERT_TRUE(Read_Termios(watch, &after));
    EXPECT_TRUE(after == before);
    ::close(watch);
    VEK_Link* next = VEK_Link_Create();
    ASSERT_NE(next, nullptr);
    terminal.Open_Port(next, 300);
    EXPECT_EQ(VEK_Link_Upload_File(next, "0", "next.csv"), 1);
    EXPECT_EQ(folder.Read("next.csv"), Upload_Text(2, 2));
    VEK_Link_Destroy(next);
}

// A destroy that comes while another thread's call runs on the link waits
// for that call: the call ends whole (its last progress report included)
// before the link goes.
TEST_F(LinkHandlesTest, ADestroyDuringACallWaitsForTheCallToEnd) {
    TempFolder folder;
    folder.Write("UPLOAD.SET", "',' CRLF Yes\n");
    SimTerminal terminal(SimSetup{sim::Sample_State(3, 1)});
    ASSERT_TRUE(terminal.Started());
    VEK_Link* link = VEK_Link_Create();
    ASSERT_NE(link, nullptr);
    terminal.Open_Port(link, 300);

    struct Progress {
        std::atomic<bool> started{false};
        std::atomic<long> last_done{0};
        std::atomic<long> total{-1};
        static void VEK_CALL On(void* ctx, long done, long total) {
            auto* p = static_cast<Progress*>(ctx);
            p->started = true;
            // Slow enough that the destroy surely comes while the call runs.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            p->last_done = done;
            p->total = total;
        }
    } progress;
    VEK_Link_Set_Progress_Handler(link, &Progress::On, &progress);
    int result = -1;
    std::thread caller([&] { result = VEK_Link_Upload_File(link, "0", "out.csv"); });
    while (!progress.started.load()) std::this_thread::yield();
    VEK_Link_Destroy(link);
    // The call had ended when the destroy returned.
    EXPECT_EQ(progress.last_done.load(), 3);
    EXPECT_EQ(progress.total.load(), 3);
    caller.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(folder.Read("out.csv"), Upload_Text(3, 1));
}

}  // namespace
}  // namespace vek::test
