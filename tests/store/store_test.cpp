// The store against a real SQLite file and a real PostgreSQL server: the
// schema and its versions, fields byte-exact, the exactly-once bookkeeping
// and the queue's leases.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "digest.h"
#include "schema.h"
#include "store.h"
#include "support/shared_postgres.h"
#include "support/temp_folder.h"

namespace vek::store {
namespace {

using namespace std::string_literals;
using test::TempFolder;

enum class Where { Sqlite, Postgresql };

class StoreTest : public ::testing::TestWithParam<Where> {
protected:
    // The target of this test's own database; empty after a skip.
    std::string Target() {
        if (GetParam() == Where::Sqlite) return "sqlite:" + (folder_.path() / "site.db").string();
        return target_;
    }
    void SetUp() override {
        if (GetParam() == Where::Postgresql) {
            VEK_NEED_POSTGRES(pg, db);
            target_ = pg->Url(db);
        }
    }
    std::unique_ptr<Store> Open() {
        std::string error;
        auto s = Store::Open(Target(), &error);
        EXPECT_TRUE(s) << error;
        return s;
    }
    static std::vector<Row> Rows(Store& s, const std::string& sql) {
        std::vector<Row> rows;
        std::string error;
        EXPECT_TRUE(s.Raw().Exec(sql, {}, &rows, &error)) << error;
        return rows;
    }
    static std::string One(Store& s, const std::string& sql) {
        const auto rows = Rows(s, sql);
        return rows.empty() || !rows[0][0] ? "(none)" : *rows[0][0];
    }
    // The fields of every stored record of a collection, in order.
    static std::vector<Record> Stored_Records(Store& s, std::int64_t collection) {
        std::vector<Record> out;
        for (const Row& r : Rows(s, "SELECT fields FROM records WHERE collection_id = " + std::to_string(collection) +
                                        " ORDER BY record_no")) {
            Record fields;
            const bool ok = s.Kind() == Engine::Sqlite ? Parse_Json_Fields(*r[0], &fields) : Parse_Pg_Array(*r[0], &fields);
            EXPECT_TRUE(ok) << *r[0];
            out.push_back(fields);
        }
        return out;
    }
    static Upload Make_Upload(std::vector<Record> records, int file = 0) {
        Upload u;
        u.data_file = file;
        u.file_name = "ORDERS";
        u.records = std::move(records);
        u.started = Now_Text();
        u.finished = Now_Text();
        return u;
    }
    TempFolder folder_;
    std::string target_;
    const Terminal terminal_{"/dev/ttyUSB0", ""};
};

TEST_P(StoreTest, MadeWithTheCurrentSchemaOnFirstUseAndOpenedAgainUnchanged) {
    auto s = Open();
    ASSERT_TRUE(s);
    EXPECT_EQ(One(*s, "SELECT max(version) FROM vek_schema"), std::to_string(kSchemaVersion));
    EXPECT_EQ(One(*s, "SELECT count(*) FROM vek_schema"), "1");
    for (const char* table : {"terminals", "collections", "records", "deletes", "queue_ports", "collected_records"}) {
        EXPECT_EQ(One(*s, std::string("SELECT count(*) FROM ") + table), "0") << table;
    }
    s.reset();
    s = Open();
    ASSERT_TRUE(s);
    EXPECT_EQ(One(*s, "SELECT count(*) FROM vek_schema"), "1");
    if (GetParam() == Where::Sqlite) {
        EXPECT_EQ(One(*s, "PRAGMA journal_mode"), "wal");
    }
}

TEST_P(StoreTest, FieldsKeepEveryByteAndTheViewShowsARowPerRecord) {
    auto s = Open();
    ASSERT_TRUE(s);
    std::string high;
    for (int b = 0x80; b <= 0xFF; ++b) high.push_back(static_cast<char>(b));
    const std::vector<Record> records = {
        {"a,b", "\"quoted\"", "line\r\nend"},
        {"tab\there", "back\\slash", "{braces},NULL"},
        {high, "\x01\x1F\x7F"s, ""},
        {"NULL", "", " spaced "},
    };
    Stored stored;
    std::string error;
    ASSERT_TRUE(s->Store_Upload(terminal_, Make_Upload(records), std::nullopt, false, "test", "", &stored, &error)) << error;
    EXPECT_EQ(stored.records, 4u);
    EXPECT_FALSE(stored.due);
    EXPECT_EQ(Stored_Records(*s, stored.collection), records);
    EXPECT_EQ(One(*s, "SELECT count(*) FROM collected_records WHERE port = '/dev/ttyUSB0' AND data_file = 0"), "4");
    EXPECT_EQ(One(*s, "SELECT record_no FROM collected_records ORDER BY record_no DESC LIMIT 1"), "4");
    EXPECT_EQ(One(*s, "SELECT file_name || ' ' || status || ' ' || record_count || ' ' || first_record FROM collections"),
              "ORDERS complete 4 1");
    // The engines' own functions see the same characters.
    if (GetParam() == Where::Postgresql) {
        EXPECT_EQ(One(*s, "SELECT encode(convert_to(fields[1], 'LATIN1'), 'hex') FROM records WHERE record_no = 3"),
                  "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1"
                  "b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4"
                  "e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
        EXPECT_EQ(One(*s, "SELECT fields[3] FROM records WHERE record_no = 1"), "line\r\nend");
    } else {
        EXPECT_EQ(One(*s, "SELECT json_extract(fields, '$[2]') FROM records WHERE record_no = 1"), "line\r\nend");
        EXPECT_EQ(One(*s, "SELECT json_array_length(fields) FROM records WHERE record_no = 3"), "3");
    }
}

TEST_P(StoreTest, ADueDeleteIsCarriedWhileTheTerminalHoldsItsRecordsAndGoneOtherwise) {
    auto s = Open();
    ASSERT_TRUE(s);
    const std::vector<Record> first = {{"1", "a"}, {"2", "b"}, {"3", "c"}};
    Stored stored;
    std::string error;
    ASSERT_TRUE(s->Store_Upload(terminal_, Make_Upload(first), std::nullopt, true, "test", "", &stored, &error)) << error;
    ASSERT_TRUE(stored.due);
    EXPECT_EQ(stored.due->records, 3);
    EXPECT_EQ(stored.due->digest, Records_Digest(first, 3));
    std::map<int, DueDelete> due;
    ASSERT_TRUE(s->Due_Deletes(terminal_, &due, &error)) << error;
    ASSERT_EQ(due.size(), 1u);
    ASSERT_EQ(due.count(0), 1u);
    EXPECT_EQ(due[0].records, 3);

    // The same records again (a collector killed before its delete): no
    // second copy, the delete still due.
    ASSERT_TRUE(s->Store_Upload(terminal_, Make_Upload(first), due[0], true, "test", "", &stored, &error)) << error;
    EXPECT_EQ(stored.records, 0u);
    EXPECT_EQ(stored.already, 3u);
    ASSERT_TRUE(stored.due);
    EXPECT_EQ(stored.due->id, due[0].id);
    EXPECT_EQ(One(*s, "SELECT count(*) FROM records"), "3");

    // Two more since, and no --delete-after this time: only the two stored,
    // numbered as the terminal numbers them; the delete due now covers five.
    std::vector<Record> more = first;
    more.push_back({"4", "d"});
    more.push_back({"5", "e"});
    ASSERT_TRUE(s->Store_Upload(terminal_, Make_Upload(more), due[0], false, "test", "", &stored, &error)) << error;
    EXPECT_EQ(stored.records, 2u);
    EXPECT_EQ(stored.already, 3u);
    EXPECT_EQ(Stored_Records(*s, stored.collection), (std::vector<Record>{{"4", "d"}, {"5", "e"}}));
    EXPECT_EQ(One(*s, "SELECT first_record || '/' || record_count FROM collections WHERE id = " +
                          std::to_string(stored.collection)),
              "4/2");
    ASSERT_TRUE(stored.due);
    EXPECT_EQ(stored.due->records, 5);
    EXPECT_EQ(One(*s, "SELECT state FROM deletes WHERE id = " + std::to_string(due[0].id)), "carried");
    ASSERT_TRUE(s->Due_Deletes(terminal_, &due, &error)) << error;
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].records, 5);

    // Other records (the file was emptied and filled again): all stored, the
    // old delete gone.
    const std::vector<Record> other = {{"1", "x"}};
    const std::int64_t old_id = due[0].id;
    ASSERT_TRUE(s->Store_Upload(terminal_, Make_Upload(other), due[0], false, "test", "", &stored, &error)) << error;
    EXPECT_EQ(stored.records, 1u);
    EXPECT_EQ(stored.already, 0u);
    EXPECT_FALSE(stored.due);
    EXPECT_EQ(One(*s, "SELECT state FROM deletes WHERE id = " + std::to_string(old_id)), "gone");
    ASSERT_TRUE(s->Due_Deletes(terminal_, &due, &error)) << error;
    EXPECT_TRUE(due.empty());
    EXPECT_EQ(One(*s, "SELECT count(*) FROM records"), "6");
}

TEST_P(StoreTest, ASettledDeleteIsNoLongerDueAndASecondSettlerCannotStore) {
    auto s = Open();
    ASSERT_TRUE(s);
    Stored stored;
    std::string error;
    ASSERT_TRUE(s->Store_Upload(terminal_, Make_Upload({{"a"}}), std::nullopt, true, "test", "", &stored, &error));
    ASSERT_TRUE(stored.due);
    const DueDelete due = *stored.due;
    ASSERT_TRUE(s->Settle(due, "done", &error)) << error;
    std::map<int, DueDelete> now;
    ASSERT_TRUE(s->Due_Deletes(terminal_, &now, &error));
    EXPECT_TRUE(now.empty());
    // A collector that still thinks it due must not store beside it.
    EXPECT_FALSE(s->Store_Upload(terminal_, Make_Upload({{"b"}}), due, false, "test", "", &stored, &error));
    EXPECT_NE(error.find("settled meanwhile"), std::string::npos) << error;
    EXPECT_EQ(One(*s, "SELECT count(*) FROM records"), "1");
    EXPECT_EQ(One(*s, "SELECT count(*) FROM collections"), "1");
}

TEST_P(StoreTest, ANewerSchemaIsRefusedAndAnOlderOneUpgradedKeepingItsRows) {
    {
        auto s = Open();
        ASSERT_TRUE(s);
        std::string error;
        ASSERT_TRUE(s->Raw().Exec("UPDATE vek_schema SET version = 3", {}, nullptr, &error)) << error;
    }
    std::string error;
    EXPECT_FALSE(Store::Open(Target(), &error));
    EXPECT_NE(error.find("holds schema version 3, newer than this vek knows (2)"), std::string::npos) << error;
    EXPECT_EQ(error.rfind(GetParam() == Where::Sqlite ? "sqlite:" : "postgresql://", 0), 0u) << error;
}

TEST_P(StoreTest, AVersionOneStoreGetsTheQueueTable) {
    {
        auto s = Open();
        ASSERT_TRUE(s);
        std::string error;
        // Back to what version 1 made.
        ASSERT_TRUE(s->Raw().Exec_Script("DROP TABLE queue_ports; UPDATE vek_schema SET version = 1; "
                                          "INSERT INTO terminals (port, drop_id) VALUES ('COM1', '')",
                                          &error))
            << error;
    }
    auto s = Open();
    ASSERT_TRUE(s);
    EXPECT_EQ(One(*s, "SELECT max(version) FROM vek_schema"), "2");
    EXPECT_EQ(One(*s, "SELECT count(*) FROM queue_ports"), "0");
    EXPECT_EQ(One(*s, "SELECT port FROM terminals"), "COM1");
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Where::Sqlite, Where::Postgresql),
                         [](const auto& info) { return info.param == Where::Sqlite ? "Sqlite" : "Postgresql"; });

TEST(StoreTarget, WhatNamesADatabaseAndWhatIsRefused) {
    struct Case {
        const char* target;
        bool is;
    } cases[] = {{"sqlite:x", true}, {"site.db", true}, {"a/b.sqlite", true}, {"c.sqlite3", true},
                 {"postgresql://h/db", true}, {"postgres://h/db", true}, {"site.csv", false},
                 {"mysql://h/db", false}, {".db", false}, {"", false}};
    for (const Case& c : cases) EXPECT_EQ(Store::Is_Target(c.target), c.is) << c.target;
    std::string error;
    EXPECT_FALSE(Store::Open("out.csv", &error));
    EXPECT_NE(error.find("'out.csv' is not a database target"), std::string::npos) << error;
    EXPECT_FALSE(Store::Open("sqlite:", &error));
    EXPECT_NE(error.find("needs a file name"), std::string::npos) << error;
    EXPECT_FALSE(Store::Open("sqlite:/nonexistent/folder/x.db", &error));
    EXPECT_EQ(error.rfind("sqlite:/nonexistent/folder/x.db: ", 0), 0u) << error;
}

TEST(StoreTarget, APasswordIsNeverShown) {
    struct Case {
        const char* given;
        const char* shown;
    } cases[] = {
        {"postgresql://u:pw123@db.example:5433/site?sslmode=disable", "postgresql://u:***@db.example:5433/site?sslmode=disable"},
        {"postgresql://u@h/site", "postgresql://u@h/site"},
        {"postgresql:///site?host=/run/pg&password=zz9", "postgresql://:***@%2Frun%2Fpg/site"},
        {"postgres://h", "postgresql://h"},
    };
    for (const Case& c : cases) EXPECT_EQ(Postgresql_Display(c.given), c.shown) << c.given;
}

TEST(StoreTarget, WrongPasswordAndUnreachableServerNameTheTargetNeverThePassword) {
    VEK_NEED_POSTGRES(pg, db);
    std::string error;
    EXPECT_FALSE(Store::Open(pg->Tcp_Url(db, "wrong-Pa55"), &error));
    EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
    EXPECT_EQ(error.find("wrong-Pa55"), std::string::npos) << error;
    EXPECT_EQ(error.rfind("postgresql://vek:***@127.0.0.1:", 0), 0u) << error;
    // The right one works; from PGPASSWORD too.
    EXPECT_TRUE(Store::Open(pg->Tcp_Url(db, test::PostgresServer::kPassword), &error)) << error;
    ::setenv("PGPASSWORD", test::PostgresServer::kPassword, 1);
    EXPECT_TRUE(Store::Open(pg->Tcp_Url(db, ""), &error)) << error;
    ::unsetenv("PGPASSWORD");
    const unsigned port = test::Free_Loopback_Port();
    EXPECT_FALSE(Store::Open("postgresql://vek:pw77x@127.0.0.1:" + std::to_string(port) + "/x", &error));
    EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
    EXPECT_EQ(error.find("pw77x"), std::string::npos) << error;
}

TEST(StoreQueue, CollectorsClaimDifferentPortsAndALapsedLeaseIsTakenOver) {
    VEK_NEED_POSTGRES(pg, db);
    std::string error;
    auto a = Store::Open(pg->Url(db), &error);
    ASSERT_TRUE(a) << error;
    auto b = Store::Open(pg->Url(db), &error);
    ASSERT_TRUE(b) << error;
    int added = 0;
    ASSERT_TRUE(a->Add_Ports({{"p1", ""}, {"p2", ""}, {"p3", "A1"}}, &added, &error)) << error;
    EXPECT_EQ(added, 3);
    ASSERT_TRUE(a->Add_Ports({{"p1", ""}, {"p4", ""}}, &added, &error)) << error;
    EXPECT_EQ(added, 1) << "p1 is there already";
    std::string pass;
    ASSERT_TRUE(a->Clock(&pass, &error)) << error;
    Claim ca, cb;
    ASSERT_TRUE(a->Claim_Port("A", 0.3, pass, &ca, &error)) << error;
    ASSERT_TRUE(b->Claim_Port("B", 30, pass, &cb, &error)) << error;
    EXPECT_NE(ca.terminal.port, cb.terminal.port);
    EXPECT_TRUE(ca.taken_from.empty());
    long leased = 0;
    ASSERT_TRUE(a->Leased_Elsewhere("A", pass, &leased, &error));
    EXPECT_EQ(leased, 1) << "B's; A's own are not elsewhere";
    ASSERT_TRUE(a->Leased_Elsewhere("C", pass, &leased, &error));
    EXPECT_EQ(leased, 2);
    // A stops renewing: after its lease the port goes to B, which is told
    // whose it was, and A can neither renew nor commit any more.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::vector<std::string> claimed_by_b = {cb.terminal.port};
    Claim c;
    bool took_over = false;
    while (b->Claim_Port("B", 30, pass, &c, &error)) {
        claimed_by_b.push_back(c.terminal.port);
        if (c.terminal.port == ca.terminal.port) {
            took_over = true;
            EXPECT_EQ(c.taken_from, "A");
        }
    }
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_TRUE(took_over);
    EXPECT_EQ(claimed_by_b.size(), 4u);
    EXPECT_FALSE(a->Renew("A", ca.terminal, 30, &error));
    Stored stored;
    Upload u;
    u.started = u.finished = Now_Text();
    u.records = {{"x"}};
    EXPECT_FALSE(a->Store_Upload(ca.terminal, u, std::nullopt, false, "A", "A", &stored, &error));
    EXPECT_NE(error.find("lease on " + ca.terminal.port + " was lost"), std::string::npos) << error;
    EXPECT_TRUE(b->Store_Upload(ca.terminal, u, std::nullopt, false, "B", "B", &stored, &error)) << error;
    EXPECT_TRUE(b->Renew("B", ca.terminal, 30, &error)) << error;
    for (const auto& port : claimed_by_b) {
        ASSERT_TRUE(b->Finish_Port("B", {port, port == "p3" ? "A1" : ""}, "ok", &error)) << error;
    }
    ASSERT_TRUE(a->Leased_Elsewhere("C", pass, &leased, &error));
    EXPECT_EQ(leased, 0);
    EXPECT_FALSE(a->Claim_Port("A", 30, pass, &c, &error)) << "every port done in this pass";
    EXPECT_TRUE(error.empty()) << error;
}

// The workers of a collector share one store: uploads that wait together
// commit together, and one refused (its lease gone) or failing in the
// database (a data file the schema refuses) leaves the others whole.
TEST(StoreBatch, UploadsWaitingTogetherCommitTogetherAndARefusedOneLeavesTheOthers) {
    VEK_NEED_POSTGRES(pg, db);
    std::string error;
    auto store = Store::Open(pg->Url(db), &error);
    ASSERT_TRUE(store) << error;
    constexpr int kPorts = 16;
    std::vector<Terminal> ports;
    for (int i = 0; i < kPorts; ++i) ports.push_back({"p" + std::to_string(i + 10), ""});
    int added = 0;
    ASSERT_TRUE(store->Add_Ports(ports, &added, &error)) << error;
    std::string pass;
    ASSERT_TRUE(store->Clock(&pass, &error)) << error;
    Claim c;
    for (int i = 0; i < kPorts; ++i) ASSERT_TRUE(store->Claim_Port("A", 30, pass, &c, &error)) << error;
    std::string why;
    ASSERT_TRUE(pg->Sql(db, "UPDATE queue_ports SET owner = 'B' WHERE port = 'p17'", nullptr, &why)) << why;
    // Held up by another client, so that the uploads queue up behind it.
    PGconn* other = PQconnectdb(pg->Url(db).c_str());
    ASSERT_EQ(PQstatus(other), CONNECTION_OK);
    PQclear(PQexec(other, "BEGIN; LOCK TABLE collections IN EXCLUSIVE MODE"));
    std::vector<std::thread> threads;
    std::vector<int> ok(kPorts, -1);
    std::vector<std::string> errors(kPorts);
    for (int i = 0; i < kPorts; ++i) {
        threads.emplace_back([&, i] {
            Upload u;
            u.started = u.finished = Now_Text();
            if (ports[i].port == "p18") u.data_file = 9;
            for (int r = 0; r < 50; ++r) u.records.push_back({ports[i].port, std::to_string(r)});
            Stored stored;
            ok[i] = store->Store_Upload(ports[i], u, std::nullopt, true, "A", "A", &stored, &errors[i]) ? 1 : 0;
            if (ok[i] == 1) {
                EXPECT_EQ(stored.records, 50u);
                ASSERT_TRUE(stored.due);
                EXPECT_EQ(stored.due->records, 50);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    PQclear(PQexec(other, "COMMIT"));
    PQfinish(other);
    for (auto& t : threads) t.join();
    for (int i = 0; i < kPorts; ++i) {
        SCOPED_TRACE(ports[i].port);
        if (ports[i].port == "p17") {
            EXPECT_EQ(ok[i], 0);
            EXPECT_NE(errors[i].find("the lease on p17 was lost"), std::string::npos) << errors[i];
        } else if (ports[i].port == "p18") {
            EXPECT_EQ(ok[i], 0);
            EXPECT_NE(errors[i].find("cannot store the collection"), std::string::npos) << errors[i];
        } else {
            EXPECT_EQ(ok[i], 1) << errors[i];
        }
    }
    std::vector<std::string> rows;
    ASSERT_TRUE(pg->Sql(db,
                        "SELECT count(*) || ' ' || count(DISTINCT c.id) || ' ' || sum(CASE WHEN t.port IN ('p17', 'p18') THEN 1 ELSE 0 END) "
                        "FROM records r JOIN collections c ON c.id = r.collection_id JOIN terminals t ON t.id = c.terminal_id",
                        &rows, &why))
        << why;
    EXPECT_EQ(rows.at(0), "700 14 0");
    rows.clear();
    ASSERT_TRUE(pg->Sql(db, "SELECT count(*) FROM deletes WHERE state = 'due'", &rows, &why)) << why;
    EXPECT_EQ(rows.at(0), "14");
    rows.clear();
    ASSERT_TRUE(pg->Sql(db, "SELECT count(*) FROM terminals", &rows, &why)) << why;
    EXPECT_EQ(rows.at(0), "14") << "nothing of the failed ones is kept";
}

}  // namespace
}  // namespace vek::store
