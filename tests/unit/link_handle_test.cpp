// Link handles on the memory device: a conversation on a handle is byte for
// byte the classic one; what a call keeps stays with its link, the others
// (another handle and the classic link) untouched; a NULL link is refused.
#include <functional>
#include <string>
#include <vector>

#include "context/context.h"
#include "download/task_file.h"
#include "link/link.h"
#include "support/command_fixture.h"
#include "support/temp_folder.h"
#include "support/upload_fixture.h"
#include "terminal/barcode_settings.h"
#include "terminal/file_table.h"
#include "upload/upload_control.h"
#include "upload/upload_settings.h"

namespace vek::test {
namespace {

// A handle is its context: lets a probe read a link's state directly.
Context& Of(VEK_Link* link) { return *reinterpret_cast<Context*>(link); }

template <class F>
auto In(VEK_Link* link, F&& f) {
    Context_Scope scope(Of(link));
    return f();
}

std::string Hex(const Bytes& bytes) {
    std::string out;
    char b[4];
    for (auto v : bytes) {
        std::snprintf(b, sizeof b, "%02X", v);
        out += out.empty() ? "" : " ";
        out += b;
    }
    return out;
}

// A link's messages and traced bytes, apart from the fixture's log.
struct Seen {
    std::vector<std::string> messages;
    Bytes out;
    static void VEK_CALL On_Message(void* ctx, const char* text) { static_cast<Seen*>(ctx)->messages.emplace_back(text); }
    static void VEK_CALL On_Trace(void* ctx, int direction, const unsigned char* bytes, std::size_t n, std::uint64_t) {
        if (direction == VEK_TRACE_OUT) static_cast<Seen*>(ctx)->out.insert(static_cast<Seen*>(ctx)->out.end(), bytes, bytes + n);
    }
};

class LinkHandleTest : public MemTest {
public:
    // Public: the rows of a table call them.
    mem::MemoryDevice& dev() { return MemTest::dev(); }
    void Push(const Bytes& b) { dev().Push_Bytes(b.data(), b.size()); }
    // The link's port open on the memory device and its terminal online.
    void Online_On(VEK_Link* link) {
        ASSERT_EQ(VEK_Link_Remot_Set_Comm(link, "mem:line", 9600, 8, 0, 0), 1);
        VEK_Link_Remot_Open_Comm(link);
        Push(Handshake_Answer());
        ASSERT_EQ(VEK_Link_Remot_Online(link), 1);
    }
};

// The same conversation through the classic functions, through the default
// link's handle, and through a link of its own: the same bytes on the wire,
// the same results, the same area filled.
TEST_F(LinkHandleTest, AConversationOnAHandleIsTheClassicOneByteForByte) {
    struct Way {
        const char* name;
        std::function<VEK_Link*()> make;
        bool classic;
    };
    const Way ways[] = {
        {"classic functions", [] { return VEK_Link_Default(); }, true},
        {"the default link's handle", [] { return VEK_Link_Default(); }, false},
        {"a link of its own", [] { return VEK_Link_Create(); }, false},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        Fresh();
        VEK_Link* link = way.make();
        ASSERT_NE(link, nullptr);
        Push(Handshake_Answer());
        Push(Cat({kAccept, B({0x02}), B("23-12-26"), B({0x03})}));
        char date[256] = {};
        if (way.classic) {
            ASSERT_EQ(VEK_Remot_Set_Comm("mem:line", 9600, 8, 0, 0), 1);
            VEK_Remot_Open_Comm();
            EXPECT_EQ(VEK_Remot_Online(), 1);
            EXPECT_EQ(VEK_Get_Data("RD", date), 1);
            EXPECT_EQ(VEK_Get_Last_Error(), 0);
        } else {
            ASSERT_EQ(VEK_Link_Remot_Set_Comm(link, "mem:line", 9600, 8, 0, 0), 1);
            VEK_Link_Remot_Open_Comm(link);
            EXPECT_EQ(VEK_Link_Remot_Online(link), 1);
            EXPECT_EQ(VEK_Link_Get_Data(link, "RD", date), 1);
            EXPECT_EQ(VEK_Link_Get_Last_Error(link), 0);
        }
        EXPECT_STREQ(date, "23-12-26");
        // The handshake (ENQ 'U' 'T'), the "RD" frame, the ACK of the reply.
        EXPECT_EQ(Hex(Sent()), "05 55 54 05 02 52 44 03 06");
        VEK_Link_Destroy(link);
    }
}

// For each kind of state a call keeps: the call made on link A shows on A,
// and link B and the classic link still read as at load.
TEST_F(LinkHandleTest, WhatACallKeepsStaysWithItsLink) {
    TempFolder folder;
    folder.Write("UPLOAD.SET", "';' CR No\n");
    folder.Write("T.TSK", "###TASKFILE\n");
    struct Row {
        const char* what;
        std::function<void(LinkHandleTest&, VEK_Link* a)> act;
        std::function<std::string(VEK_Link*)> probe;
        std::string on_a;
        std::string elsewhere;
    };
    const std::vector<Row> rows = {
        {"error code", [](LinkHandleTest&, VEK_Link* a) { VEK_Link_Remot_Set_Comm(a, "mem:x", 9600, 8, 0, 300); },
         [](VEK_Link* l) { return std::to_string(In(l, [] { return Last_Error(); })); }, "-8", "0"},
        {"system error text",
         [](LinkHandleTest&, VEK_Link* a) { VEK_Link_Remot_Set_Comm(a, "/no/such/folder/tty", 9600, 8, 0, 0); },
         // The system's own words differ between systems: whether there are any.
         [](VEK_Link* l) { return std::string(*VEK_Link_System_Error_Message(l) != '\0' ? "a reason" : ""); },
         "a reason", ""},
        {"debug switch", [](LinkHandleTest&, VEK_Link* a) { VEK_Link_Remot_Set_Debug_On(a); },
         [](VEK_Link* l) { return std::to_string(In(l, [] { return Debug_On(); })); }, "1", "0"},
        {"wait time", [](LinkHandleTest&, VEK_Link* a) { VEK_Link_Wait_Time(a, 5); },
         [](VEK_Link* l) { return std::to_string(In(l, [] { return Wait_Time_Setting(); })); }, "5", "1000"},
        {"port settings", [](LinkHandleTest&, VEK_Link* a) { VEK_Link_Remot_Set_Comm(a, "mem:other", 19200, 7, 2, 2); },
         [](VEK_Link* l) {
             return In(l, [] { return std::to_string(Data_Bits_Setting()) + " " + std::to_string(Parity_Setting()); });
         },
         "7 2", "8 0"},
        {"port and online state", [](LinkHandleTest& t, VEK_Link* a) { t.Online_On(a); },
         [](VEK_Link* l) { return In(l, [] { return std::to_string(Port_Held()) + " " + std::to_string(Is_Online()); }); },
         "1 1", "0 0"},
        {"upload flags",
         [](LinkHandleTest& t, VEK_Link* a) {
             t.Online_On(a);
             t.Push(B({'x', 0x06}));
             VEK_Link_Upload(a, "3");
             VEK_Link_Upload_Pause(a);
         },
         [](VEK_Link* l) {
             return In(l, [] { return std::to_string(First_Field_Flag()) + " " + std::to_string(Pause_Flag()); });
         },
         "1 1", "0 0"},
        {"file table and barcode form",
         [](LinkHandleTest& t, VEK_Link* a) {
             t.Online_On(a);
             t.Push(Cat({kAccept, Counted(B(std::string(17, '\x01')))}));
             t.Push(Status_Answer(Status_Text(One_File(2, 5, 3))));
             EXPECT_EQ(VEK_Link_Download_Checkdata(a), 2);
         },
         [](VEK_Link* l) {
             return In(l, [] {
                 const FileEntry e = File_Entry(2);
                 return std::to_string(e.record_count) + "x" + std::to_string(e.field_count) + " form " +
                        std::to_string(Barcode_Form());
             });
         },
         "5x3 form 0", "0x0 form 3"},
        {"upload format",
         [](LinkHandleTest& t, VEK_Link* a) {
             ASSERT_EQ(VEK_Link_Remot_Set_Comm(a, "mem:line", 9600, 8, 0, 0), 1);
             VEK_Link_Remot_Open_Comm(a);
             t.Push(Handshake_Answer());
             t.dev().Push_Silence();  // the status read fails, after UPLOAD.SET was read
             EXPECT_EQ(VEK_Link_Upload_File(a, "0", "out.csv"), 0);
         },
         [](VEK_Link* l) {
             return In(l, [] {
                 const UploadFormat& f = Upload_Format();
                 return std::string("[") + f.separator + "][" + Hex(B(f.line_end)) + "] " + std::to_string(f.header);
             });
         },
         "[;][0D] 0", "[][] 0"},
        {"task file stream",
         [](LinkHandleTest&, VEK_Link* a) { EXPECT_EQ(VEK_Link_Download_Openfile(a, "T.TSK"), 1); },
         [](VEK_Link* l) { return std::to_string(In(l, [] { return Task_File().reader.stream != nullptr; })); }, "1",
         "0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fresh();
        VEK_Link* a = VEK_Link_Create();
        VEK_Link* b = VEK_Link_Create();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        row.act(*this, a);
        EXPECT_EQ(row.probe(a), row.on_a);
        EXPECT_EQ(row.probe(b), row.elsewhere) << "link B";
        EXPECT_EQ(row.probe(VEK_Link_Default()), row.elsewhere) << "the classic link";
        VEK_Link_Destroy(a);
        VEK_Link_Destroy(b);
    }
}

// The handlers: each link's messages and traces go to its own handlers only.
TEST_F(LinkHandleTest, EachLinkCallsItsOwnHandlers) {
    VEK_Link* a = VEK_Link_Create();
    VEK_Link* b = VEK_Link_Create();
    Seen seen_a, seen_b;
    VEK_Link_Set_Message_Handler(a, &Seen::On_Message, &seen_a);
    VEK_Link_Set_Message_Handler(b, &Seen::On_Message, &seen_b);
    VEK_Link_Set_Trace_Handler(a, &Seen::On_Trace, &seen_a);
    for (VEK_Link* l : {a, b, VEK_Link_Default()}) VEK_Link_Remot_Set_Debug_On(l);

    // A fails on a closed port; only its handler hears.
    EXPECT_EQ(VEK_Link_Remot_Online(a), 0);
    EXPECT_EQ(seen_a.messages, std::vector<std::string>{"Error Comm. Not Open"});
    EXPECT_TRUE(seen_b.messages.empty());
    EXPECT_TRUE(log.texts.empty());
    // B and the classic link the same, each into its own.
    EXPECT_EQ(VEK_Link_Remot_Online(b), 0);
    EXPECT_EQ(VEK_Remot_Online(), 0);
    EXPECT_EQ(seen_a.messages.size(), 1u);
    EXPECT_EQ(seen_b.messages, std::vector<std::string>{"Error Comm. Not Open"});
    EXPECT_EQ(log.texts, std::vector<std::string>{"Error Comm. Not Open"});

    // Traces: B's and the classic link's handshakes reach A's handler not.
    for (VEK_Link* l : {b, VEK_Link_Default(), a}) {
        Online_On(l);
        VEK_Link_Remot_Close_Comm(l);
    }
    EXPECT_EQ(Hex(seen_a.out), "05 55 54");
    VEK_Link_Destroy(a);
    VEK_Link_Destroy(b);
}

// Stands for any argument: a valid text, a writable area, zero.
struct Any {
    char* area;
    operator const char*() const { return "0"; }
    operator char*() const { return area; }
    operator int() const { return 0; }
    operator unsigned int() const { return 0; }
    operator VEK_Message_Handler() const { return nullptr; }
    operator VEK_Trace_Handler() const { return nullptr; }
    operator VEK_Progress_Handler() const { return nullptr; }
    operator VEK_Record_Handler() const { return nullptr; }
};

// Every handle form given a NULL link: the refusal, nothing sent, no code
// recorded (here on the classic link, whose port is open and online).
TEST_F(LinkHandleTest, ANullLinkIsRefusedByEveryHandleForm) {
    Online();
    char area[256] = {};
    const Any x{area};
    int calls = 0;
    auto refused = [&](const char* name, auto result, auto refusal) {
        ++calls;
        EXPECT_EQ(result, refusal) << name;
    };
    refused("Get_Last_Error", VEK_Link_Get_Last_Error(nullptr), 0);
    refused("Remot_Set_Debug_On", VEK_Link_Remot_Set_Debug_On(nullptr), 0);
    refused("Remot_Set_Debug_Off", VEK_Link_Remot_Set_Debug_Off(nullptr), 0);
    refused("Error_Message", VEK_Link_Error_Message(nullptr, 0), static_cast<const char*>(nullptr));
    refused("Version", VEK_Link_Version(nullptr), static_cast<const char*>(nullptr));
    refused("System_Error_Message", VEK_Link_System_Error_Message(nullptr), static_cast<const char*>(nullptr));
    VEK_Link_Set_Message_Handler(nullptr, x, nullptr);
    VEK_Link_Set_Trace_Handler(nullptr, x, nullptr);
    VEK_Link_Set_Progress_Handler(nullptr, x, nullptr);
    VEK_Link_Remot_Open_Comm(nullptr);
    refused("Remot_Set_Comm", VEK_Link_Remot_Set_Comm(nullptr, "mem:line", 9600, 8, 0, 0), 0);
    refused("Remot_Close_Comm", VEK_Link_Remot_Close_Comm(nullptr), 0);
    refused("Wait_Time", VEK_Link_Wait_Time(nullptr, 5), 0);
    refused("Remot_Online", VEK_Link_Remot_Online(nullptr), 0);
    refused("Remot_Offline", VEK_Link_Remot_Offline(nullptr), 0);
    refused("Get_Data", VEK_Link_Get_Data(nullptr, "RD", area), 0);
    refused("Put_Data", VEK_Link_Put_Data(nullptr, "TD", "x"), 0);
    refused("Set_Flag", VEK_Link_Set_Flag(nullptr, "CA"), 0);
    refused("Ram_Test", VEK_Link_Ram_Test(nullptr), 0);
    refused("Scan_Data", VEK_Link_Scan_Data(nullptr, area), 0);
    refused("Get_Amble", VEK_Link_Get_Amble(nullptr, area, area + 16), 0);
    refused("Put_Amble", VEK_Link_Put_Amble(nullptr, "a", "b"), 0);
    refused("Upload", VEK_Link_Upload(nullptr, "0"), 0);
    refused("Get_Field", VEK_Link_Get_Field(nullptr, area), 0);
    refused("Upload_Pause", VEK_Link_Upload_Pause(nullptr), 0);
    refused("Upload_Continue", VEK_Link_Upload_Continue(nullptr), 0);
    refused("Upload_Terminate", VEK_Link_Upload_Terminate(nullptr), 0);
    refused("Upload_Finish", VEK_Link_Upload_Finish(nullptr), 0);
    refused("Upload_Resend", VEK_Link_Upload_Resend(nullptr, area), 0);
    refused("Upload_Deletedata", VEK_Link_Upload_Deletedata(nullptr, "0"), 0);
    refused("Upload_File", VEK_Link_Upload_File(nullptr, "0", "out.csv"), 0);
    refused("Upload_Records", VEK_Link_Upload_Records(nullptr, "0", x, nullptr), 0);
    refused("Download_Barcode", VEK_Link_Download_Barcode(nullptr), 0);
    refused("Download_Dataform", VEK_Link_Download_Dataform(nullptr), 0);
    refused("Download_Variable", VEK_Link_Download_Variable(nullptr), 0);
    refused("Download_Constant", VEK_Link_Download_Constant(nullptr), 0);
    refused("Download_Procdure", VEK_Link_Download_Procdure(nullptr), 0);
    refused("Download_Table", VEK_Link_Download_Table(nullptr), 0);
    refused("Download_File", VEK_Link_Download_File(nullptr, "task.tsk"), 0);
    refused("Download_Openfile", VEK_Link_Download_Openfile(nullptr, "T.TSK"), 0);
    refused("Download_Checkdata", VEK_Link_Download_Checkdata(nullptr), 0);
    refused("Download_Deletedata", VEK_Link_Download_Deletedata(nullptr), 0);
    refused("Download_Finish", VEK_Link_Download_Finish(nullptr), 0);
    refused("Download_Freetask", VEK_Link_Download_Freetask(nullptr, "free.txt"), 0);
    refused("Rs485_Set_Comm", VEK_Link_Rs485_Set_Comm(nullptr, "mem:line", 9600, 8, 0, 0), 0);
    refused("Rs485_MDropStart", VEK_Link_Rs485_MDropStart(nullptr), 0);
    refused("Rs485_CheckID", VEK_Link_Rs485_CheckID(nullptr, area), 0);
    EXPECT_EQ(calls, 47 - 4);  // the four that return nothing are called above without a result

    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    EXPECT_TRUE(log.texts.empty());
    // The classic link is as it was: still online, wait time as at load.
    EXPECT_EQ(Wait_Time_Setting(), 1000u);
    Expect_Online(true);
}

// The default link as a handle is the classic link itself; destroying it
// (or NULL) does nothing.
TEST_F(LinkHandleTest, TheDefaultLinkIsTheClassicOneAndOutlivesDestroy) {
    VEK_Link* d = VEK_Link_Default();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(VEK_Link_Default(), d);
    EXPECT_EQ(VEK_Link_Wait_Time(d, 7), 1);
    EXPECT_EQ(Wait_Time_Setting(), 7u);
    Open();
    VEK_Link_Destroy(d);
    VEK_Link_Destroy(nullptr);
    EXPECT_TRUE(Port_Held());
    EXPECT_EQ(Wait_Time_Setting(), 7u);
    VEK_Link* a = VEK_Link_Create();
    VEK_Link* b = VEK_Link_Create();
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(a, d);
    VEK_Link_Destroy(a);
    VEK_Link_Destroy(b);
}

// A handler runs inside a call: from there every link refuses, its own and
// any other, and a destroy does nothing.
TEST_F(LinkHandleTest, FromInsideAHandlerEveryLinkRefuses) {
    struct Inside {
        VEK_Link* other;
        int online = -1, wait = -1;
        static void VEK_CALL On_Message(void* ctx, const char*) {
            auto* self = static_cast<Inside*>(ctx);
            self->online = VEK_Link_Remot_Online(VEK_Link_Default());
            self->wait = VEK_Link_Wait_Time(self->other, 5);
            VEK_Link_Destroy(self->other);
        }
    };
    Inside inside{VEK_Link_Create()};
    VEK_Link* a = VEK_Link_Create();
    VEK_Link_Set_Message_Handler(a, &Inside::On_Message, &inside);
    VEK_Link_Remot_Set_Debug_On(a);
    EXPECT_EQ(VEK_Link_Remot_Online(a), 0);  // port closed: a message
    EXPECT_EQ(inside.online, 0);
    EXPECT_EQ(inside.wait, 0);
    // The other link is still there, as it was.
    EXPECT_EQ(In(inside.other, [] { return Wait_Time_Setting(); }), 1000u);
    EXPECT_EQ(VEK_Link_Wait_Time(inside.other, 5), 1);
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    VEK_Link_Destroy(inside.other);
    VEK_Link_Destroy(a);
}

}  // namespace
}  // namespace vek::test
