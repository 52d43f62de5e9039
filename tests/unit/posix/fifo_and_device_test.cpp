// Files the library must refuse at once rather than read or wait on: FIFOs,
// devices and pseudo-terminals named as the upload settings file or as a
// task file. All of them are POSIX objects; the folder cases, which every
// system has, stay with their features' tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/download_fixture.h"
#include "support/fifo.h"
#include "support/pty.h"
#include "support/temp_folder.h"
#include "support/upload_fixture.h"
#include "support/watchdog.h"

namespace vek::test {
namespace {

using UploadFileTest = UploadTest;
using UploadSettingsTest = UploadTest;
using DownloadFileTest = DownloadTest;

// A FIFO named UPLOAD.SET is a settings file that cannot be read: the upload
// goes on at once with the defaults, rather than wait in its open for a
// writer that never comes while holding the link.
TEST_F(UploadFileTest, SettingsFifoGivesTheDefaultsWithoutWaiting) {
    TempFolder folder;
    const std::filesystem::path set = folder.path() / "UPLOAD.SET";
    ASSERT_EQ(::mkfifo(set.c_str(), 0600), 0);
    Open();
    VEK_Remot_Set_Debug_On();
    // Data file 4: one record of two fields, "H" leading.
    Push(Cat({Handshake_Answer(), Status_Answer(Status_Text(One_File(4, 1, 2))), B({'x', 0x06}), Counted("H"),
              Counted("a"), Counted("b")}));
    dev().Push_Silence();
    Watchdog watchdog(std::chrono::seconds(3), [set] { Release_Fifo_Reader(set); });
    EXPECT_EQ(VEK_Upload_File("4", "out.txt"), 1);
    watchdog.Stop();
    EXPECT_FALSE(watchdog.Fired()) << "the upload waited on the FIFO";
    EXPECT_EQ(log.texts, (std::vector<std::string>{"Upload Set Error", "Read Time Out"}));
    EXPECT_EQ(folder.Read("out.txt"), "H\ra,b\r");
}

// Only a regular file is the settings file. A FIFO (whose open would wait
// for a writer), a device (which may never end, or hold valid words) or a
// folder of that name is a file that cannot be read: the defaults and -10,
// at once. A link to a regular file is read as that file.
TEST_F(UploadSettingsTest, OnlyARegularFileIsRead) {
    enum class Kind { Fifo, Pty_With_Words, Zero_Device, Null_Device, Folder, Link_To_File };
    struct Expected {
        std::string separator;
        std::string line_end;
        bool header;
        int result;
    };
    struct Case {
        const char* name;
        Kind kind;
        Expected e;
    };
    const Expected defaults = {",", "\r", true, 0};
    const Case cases[] = {
        {"FIFO without a writer", Kind::Fifo, defaults},
        {"pty holding valid words", Kind::Pty_With_Words, defaults},
        {"device that never ends", Kind::Zero_Device, defaults},
        {"empty device", Kind::Null_Device, defaults},
        {"folder", Kind::Folder, defaults},
        {"link to a regular file", Kind::Link_To_File, {"", "", false, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        TempFolder folder;
        const std::filesystem::path set = folder.path() / "UPLOAD.SET";
        Pty pty;
        std::function<void()> release = [] {};
        switch (c.kind) {
            case Kind::Fifo:
                ASSERT_EQ(::mkfifo(set.c_str(), 0600), 0);
                release = [set] { Release_Fifo_Reader(set); };
                break;
            case Kind::Pty_With_Words:
                pty.Write(B("None\nNone\nNo\n"));
                std::filesystem::create_symlink(pty.Slave(), set);
                release = [&pty] { pty.Hang_Up(); };
                break;
            case Kind::Zero_Device:
                std::filesystem::create_symlink("/dev/zero", set);
                break;
            case Kind::Null_Device:
                std::filesystem::create_symlink("/dev/null", set);
                break;
            case Kind::Folder:
                std::filesystem::create_directory(set);
                break;
            case Kind::Link_To_File:
                folder.Write("words", "None\nNone\nNo\n");
                std::filesystem::create_symlink(folder.path() / "words", set);
                break;
        }
        Watchdog watchdog(std::chrono::seconds(3), release);
        EXPECT_EQ(Read_Upload_Settings(), c.e.result);
        watchdog.Stop();
        EXPECT_FALSE(watchdog.Fired()) << "the reading waited on it";
        EXPECT_EQ(std::string(Upload_Format().separator), c.e.separator);
        EXPECT_EQ(std::string(Upload_Format().line_end), c.e.line_end);
        EXPECT_EQ(Upload_Format().header, c.e.header);
        EXPECT_EQ(VEK_Get_Last_Error(), c.e.result == 1 ? 0 : -10);
    }
}

// Only a regular file is a task file: a FIFO's open would wait for a
// writer, and a device is no task. Refused after the handshake, before
// anything of the terminal is cleared, without an ESC.
TEST_F(DownloadFileTest, AFifoOrADeviceIsNoTaskFile) {
    enum class Kind { Fifo, Device };
    const struct {
        const char* name;
        Kind kind;
    } cases[] = {{"FIFO without a writer", Kind::Fifo}, {"device", Kind::Device}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        log = MessageLog{};
        VEK_Remot_Set_Debug_On();
        const std::filesystem::path task = folder.path() / "T.TXT";
        std::filesystem::remove_all(task);
        if (c.kind == Kind::Fifo) {
            ASSERT_EQ(::mkfifo(task.c_str(), 0600), 0);
        } else {
            std::filesystem::create_symlink("/dev/zero", task);
        }
        Open();
        Push(Handshake_Answer());
        Watchdog watchdog(std::chrono::seconds(5), [task] { Release_Fifo_Reader(task); });
        EXPECT_EQ(VEK_Download_File(task.string().c_str()), 0);
        watchdog.Stop();
        EXPECT_FALSE(watchdog.Fired()) << "the open waited";
        EXPECT_EQ(Sent(), B({0x05, 'U', 'T'}));
        EXPECT_EQ(VEK_Get_Last_Error(), -20);
        EXPECT_EQ(log.texts, (std::vector<std::string>{"Open file Error"}));
        VEK_Remot_Set_Debug_Off();
        Expect_Online(true);
    }
}

}  // namespace
}  // namespace vek::test
