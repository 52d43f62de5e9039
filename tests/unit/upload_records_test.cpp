// The one-call upload into a record handler: the conversation byte for byte,
// the records handed over, and every way the upload can end.
#include <string>
#include <utility>
#include <vector>

#include "support/temp_folder.h"
#include "support/upload_fixture.h"

namespace vek::test {
namespace {

using UploadRecordsTest = UploadTest;

// One handler call as the tests compare it. Record 0 carries the leading field, and the records
// proper count from 1. The fields are copied into strings, so the comparison after the upload does
// not depend on the buffers the handler was given. The defaulted equality takes in the total as
// well.
struct Handed {
    long record;
    long total;
    std::vector<std::string> fields;
    bool operator==(const Handed&) const = default;
};
// googletest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of Handed.
void PrintTo(const Handed& h, std::ostream* os) {
    *os << "record " << h.record << "/" << h.total << " " << testing::PrintToString(h.fields);
}

// What the handler saw; it returns 0 at record stop_at.
struct Collector {
    // -1 is below the first record number, 0, so a collector left as it is lets the upload run to
    // its end.
    long stop_at = -1;
    std::vector<Handed> records;
    std::vector<std::pair<long, long>> progress;
    int reentry = -1;  // what a library call made from inside the handler gave

    static int VEK_CALL On_Record(void* ctx, long record, long total, const VEK_Field* fields, int count) {
        auto* self = static_cast<Collector*>(ctx);
        Handed h{record, total, {}};
        for (int i = 0; i < count; ++i) {
            // kZeroInside is queued as five bytes but expected back as "ab". As the string is
            // built from the given length, a length of 5 would fail the comparison.
            h.fields.emplace_back(reinterpret_cast<const char*>(fields[i].bytes), static_cast<std::size_t>(fields[i].length));
        }
        self->records.push_back(std::move(h));
        // Tries one call back into the library while the upload is under way. In a run that ends
        // before record 1 the value stays -1, which is why the test looks at the record count
        // before it checks this.
        if (record == 1) self->reentry = VEK_Remot_Offline();
        return record == self->stop_at ? 0 : 1;
    }
    static void VEK_CALL On_Progress(void* ctx, long done, long total) {
        static_cast<Collector*>(ctx)->progress.emplace_back(done, total);
    }
};

// One 0x06 acknowledges one field. In the complete case Acks(6) and the single 0x06 after it make
// seven: the leading field and 2 x 3 record fields.
Bytes Acks(std::size_t n) { return Bytes(n, 0x06); }

const std::string kLong(255, 'L');
const std::string kZeroInside("ab\0cd", 5);

TEST_F(UploadRecordsTest, OutcomesByteForByte) {
    struct Case {
        const char* name;
        int records, fields;       // file '2' in the status reply
        Bytes after_status;        // the terminal's bytes after the status reply
        long stop_at;              // the handler returns 0 at this record
        Bytes host_after_status;   // what the host sends after the status read
        int result, error;
        std::vector<Handed> handed;
        std::vector<std::pair<long, long>> progress;
    };
    const Bytes frame = Upload_Request('2');
    const Bytes cu_ok = B({'x', 0x06});
    // Sent after a field with a wrong checksum, three times at most for one field: "e" is taken on
    // its fourth arrival, while a fourth bad "b" ends the upload with -9.
    const Bytes resend = B({0x15, 0x05});
    const Bytes six = Cat({Counted("a"), Counted(kZeroInside), Counted(kLong), Counted("d"), Counted("e"),
                              Counted("f")});
    const Handed lead{0, 2, {"H"}};
    const Handed first{1, 2, {"a", "ab", kLong}};
    const Handed second{2, 2, {"d", "e", "f"}};
    // The handler is asked before the field that completed its record is acknowledged: a stop at
    // record 1 leaves Acks(3), for H, a and the zero-byte field, and ESC goes out in place of the
    // next one. Progress comes after the handler too, so a stop at record 2 leaves just {1, 2}. A
    // complete upload returns 1 and still records -4, because it ends on the terminal's silence.
    const Case cases[] = {
        {"complete", 2, 3, Cat({cu_ok, Counted("H"), six}), -1, Cat({frame, B({0x05}), Acks(6), B({0x06, 0x1B})}), 1,
         -4, {lead, first, second}, {{1, 2}, {2, 2}}},
        {"no fields per record", 2, 0, Cat({cu_ok, Counted("H")}), -1, Cat({frame, B({0x05, 0x06, 0x1B})}), 1, -4,
         {lead, {1, 2, {}}, {2, 2, {}}}, {{1, 2}, {2, 2}}},
        {"no records", 0, 3, Cat({cu_ok, Counted("H")}), -1, Cat({frame, B({0x05, 0x06, 0x1B})}), 1, -4,
         {{0, 0, {"H"}}}, {}},
        {"CU refused", 2, 3, B({'x', 0x15}), -1, Cat({frame, B({0x1B})}), 0, 0, {}, {}},
        {"leading field silent", 2, 3, cu_ok, -1, Cat({frame, B({0x05, 0x1B})}), 0, -4, {}, {}},
        {"field silent mid-record", 2, 3, Cat({cu_ok, Counted("H"), Counted("a"), Counted("b")}), -1,
         Cat({frame, B({0x05}), Acks(3), B({0x1B})}), 0, -4, {lead}, {}},
        {"checksum recovered", 2, 3,
         Cat({cu_ok, Counted("H"), Counted("a"), Bad_Counted(kZeroInside), Counted(kZeroInside), Counted(kLong),
              Counted("d"), Bad_Counted("e"), Bad_Counted("e"), Bad_Counted("e"), Counted("e"), Counted("f")}),
         -1, Cat({frame, B({0x05, 0x06, 0x06}), resend, B({0x06, 0x06, 0x06}), resend, resend, resend,
                  B({0x06, 0x06, 0x1B})}),
         1, -4, {lead, first, second}, {{1, 2}, {2, 2}}},
        {"checksum never right", 2, 3,
         Cat({cu_ok, Counted("H"), Counted("a"), Bad_Counted("b"), Bad_Counted("b"), Bad_Counted("b"),
              Bad_Counted("b")}),
         -1, Cat({frame, B({0x05, 0x06, 0x06}), resend, resend, resend, B({0x1B})}), 0, -9, {lead}, {}},
        // A stop by the handler: ESC at once, and the terminal's answer to it
        // ('!') taken off the line.
        {"handler stops at the leading field", 2, 3, Cat({cu_ok, Counted("H"), B({'!'})}), 0,
         Cat({frame, B({0x05, 0x1B})}), 0, 0, {lead}, {}},
        {"handler stops at the first record", 2, 3, Cat({cu_ok, Counted("H"), six, B({'!'})}), 1,
         Cat({frame, B({0x05}), Acks(3), B({0x1B})}), 0, 0, {lead, first}, {}},
        {"handler stops at the last record", 2, 3, Cat({cu_ok, Counted("H"), six, B({'!'})}), 2,
         Cat({frame, B({0x05}), Acks(6), B({0x1B})}), 0, 0, {lead, first, second}, {{1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Collector got;
        got.stop_at = c.stop_at;
        // Set again in each round, since got is a new object every time and the previous one is
        // gone.
        VEK_Set_Progress_Handler(&Collector::On_Progress, &got);
        Open();
        // Then silence: the memory line has nothing more.
        Push(Cat({Handshake_Answer(), Status_Answer(Status_Text(One_File(2, c.records, c.fields))), c.after_status}));
        EXPECT_EQ(VEK_Upload_Records("2", &Collector::On_Record, &got), c.result);
        EXPECT_EQ(Sent(), Cat({Handshake(), Status_Request(), c.host_after_status}));
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
        EXPECT_EQ(got.records, c.handed);
        EXPECT_EQ(got.progress, c.progress);
        EXPECT_EQ(dev().Pending(), 0u);  // nothing left for the next call to misread
        if (got.records.size() > 1) {
            EXPECT_EQ(got.reentry, 0);  // refused inside the handler
        }
        Expect_Online(false);
    }
}

TEST_F(UploadRecordsTest, RefusedBeforeAnythingIsSent) {
    Open();
    Push(Handshake_Answer());
    Collector got;
    // "/" and ":" are the ASCII neighbours of '0' and '9', so a range check that is off by one
    // shows here. The handshake answer is queued, yet nothing may be sent.
    for (const char* file : {"9", "A", "", "/", ":"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(VEK_Upload_Records(file, &Collector::On_Record, &got), 0);
    }
    EXPECT_EQ(VEK_Upload_Records(nullptr, &Collector::On_Record, &got), 0);
    EXPECT_EQ(VEK_Upload_Records("1", nullptr, &got), 0);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    EXPECT_TRUE(got.records.empty());
}

TEST_F(UploadRecordsTest, FailedHandshakeOrStatusReadHandsNothing) {
    Open();
    Collector got;
    dev().Push_Silence();
    EXPECT_EQ(VEK_Upload_Records("1", &Collector::On_Record, &got), 0);
    EXPECT_EQ(Sent(), B({0x05, 0x0D}));
    EXPECT_EQ(VEK_Get_Last_Error(), -4);

    // Empties the record of sent bytes, so that Sent() below covers the second attempt alone: a
    // good handshake, then a status request answered with 0x15.
    dev().Clear_Written();
    Push(Cat({Handshake_Answer(), B({'x', 0x15})}));
    EXPECT_EQ(VEK_Upload_Records("1", &Collector::On_Record, &got), 0);
    EXPECT_EQ(Sent(), Cat({Handshake(), B({0x05, 0x02, 'R', 'X', 0x03, 0x1B})}));
    EXPECT_TRUE(got.records.empty());
    Expect_Online(false);
}

TEST_F(UploadRecordsTest, SettingsFileIsNotRead) {
    TempFolder folder;
    // "Nothing" fits no separator keyword, so reading this file would record -10 and, with the
    // debug switch on, log "Upload Set Error".
    folder.Write("UPLOAD.SET", "Nothing\nthat\nfits\n");
    Open();
    VEK_Remot_Set_Debug_On();
    Collector got;
    Push(Cat({Handshake_Answer(), Status_Answer(Status_Text(One_File(4, 1, 2))), B({'x', 0x06}), Counted("H"),
              Counted("a"), Counted("b")}));
    dev().Push_Silence();
    EXPECT_EQ(VEK_Upload_Records("4", &Collector::On_Record, &got), 1);
    EXPECT_EQ(log.texts, std::vector<std::string>{"Read Time Out"});  // the final silence only
    EXPECT_EQ(got.records, (std::vector<Handed>{{0, 1, {"H"}}, {1, 1, {"a", "b"}}}));
}

}  // namespace
}  // namespace vek::test
