// The SQLite side: one file, WAL so that readers never wait for the
// collector, and a long busy wait so that the collectors of one machine
// take turns at the file instead of failing.
#include <sqlite3.h>

#include <string>

#include "connection.h"

namespace vek::store {
namespace {

constexpr int kBusyWaitMs = 60000;

// $1 -> ?1: the store's SQL is written for both engines.
std::string Sqlite_Sql(std::string_view sql) {
    std::string out(sql);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '?';
    }
    return out;
}

class SqliteConnection final : public Connection {
public:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    ~SqliteConnection() override {
        sqlite3_finalize(insert_);
        sqlite3_close_v2(db_);
    }
    Engine Kind() const override { return Engine::Sqlite; }

    bool Exec(std::string_view sql, const std::vector<Value>& params, std::vector<Row>* rows,
              std::string* error) override {
        sqlite3_stmt* stmt = nullptr;
        const std::string text = Sqlite_Sql(sql);
        if (sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &stmt, nullptr) != SQLITE_OK) {
            return Fail(error);
        }
        for (std::size_t i = 0; i < params.size(); ++i) {
            const int at = static_cast<int>(i) + 1;
            if (params[i]) {
                sqlite3_bind_text(stmt, at, params[i]->data(), static_cast<int>(params[i]->size()), SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_null(stmt, at);
            }
        }
        int rc = 0;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (rows == nullptr) continue;
            Row row;
            const int n = sqlite3_column_count(stmt);
            for (int c = 0; c < n; ++c) {
                if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
                    row.emplace_back();
                } else {
                    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                    row.emplace_back(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
                }
            }
            rows->push_back(std::move(row));
        }
        const bool ok = rc == SQLITE_DONE;
        if (!ok) Fail(error);
        sqlite3_finalize(stmt);
        return ok;
    }

    bool Exec_Script(const std::string& sql, std::string* error) override {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
        *error = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return false;
    }

    // IMMEDIATE takes the write lock at once: a writer never finds out at
    // its first write that another got there between its reads.
    bool Begin(bool, std::string* error) override { return Exec_Script("BEGIN IMMEDIATE", error); }
    bool Commit(std::string* error) override { return Exec_Script("COMMIT", error); }
    void Rollback() override {
        if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    bool In_Transaction() const override { return sqlite3_get_autocommit(db_) == 0; }

    bool Insert_Records(std::int64_t collection, long first_number, const std::vector<Record>& records,
                        std::size_t from, std::string* error) override {
        if (insert_ == nullptr &&
            sqlite3_prepare_v2(db_, "INSERT INTO records (collection_id, record_no, fields) VALUES (?1, ?2, ?3)", -1,
                               &insert_, nullptr) != SQLITE_OK) {
            return Fail(error);
        }
        std::string json;
        for (std::size_t r = from; r < records.size(); ++r) {
            json = Json_Fields(records[r]);
            sqlite3_bind_int64(insert_, 1, collection);
            sqlite3_bind_int64(insert_, 2, first_number + static_cast<long>(r - from));
            sqlite3_bind_text(insert_, 3, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
            const int rc = sqlite3_step(insert_);
            sqlite3_reset(insert_);
            if (rc != SQLITE_DONE) return Fail(error);
        }
        return true;
    }

private:
    bool Fail(std::string* error) {
        *error = sqlite3_errmsg(db_);
        return false;
    }
    sqlite3* db_;
    sqlite3_stmt* insert_ = nullptr;
};

}  // namespace

std::unique_ptr<Connection> Open_Sqlite(const std::string& path, std::string* error) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        *error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    // SQLite falls back to reading a file it may not write: say so now, not
    // after the terminal's records came in.
    if (sqlite3_db_readonly(db, "main") == 1) {
        *error = "the file is read-only";
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyWaitMs);
    sqlite3_extended_result_codes(db, 1);
    auto conn = std::make_unique<SqliteConnection>(db);
    std::vector<Row> mode;
    if (!conn->Exec("PRAGMA journal_mode=WAL", {}, &mode, error)) return nullptr;
    if (mode.empty() || !mode[0][0] || *mode[0][0] != "wal") {
        *error = "cannot use write-ahead logging (journal mode stays " + (mode.empty() || !mode[0][0] ? std::string("?") : *mode[0][0]) + ")";
        return nullptr;
    }
    // A commit is on disk when it returns (NORMAL in WAL could lose the last
    // one to a power cut, and the terminal may have been emptied by then).
    if (!conn->Exec_Script("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON", error)) return nullptr;
    return conn;
}

}  // namespace vek::store
