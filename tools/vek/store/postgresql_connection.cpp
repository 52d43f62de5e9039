// The PostgreSQL side through libpq: the connection string is libpq's (a
// password may come from it, PGPASSWORD, ~/.pgpass or a service file), and
// nothing this side prints ever holds the password.
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connection.h"

namespace vek::store {
namespace {

// An unreachable host must not hold a collector for ever.
constexpr const char kConnectTimeout[] = "10";

// Commas stay as they are, so a libpq list of hosts remains readable; a socket directory such as
// /tmp becomes %2Ftmp, the form a connection URL needs.
std::string Percent(const std::string& s) {
    std::string out;
    static const char kHex[] = "0123456789ABCDEF";
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == ',') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
    }
    return out;
}

// Every password the connection string carries (to scrub messages with).
std::vector<std::string> Passwords(const std::string& conninfo) {
    std::vector<std::string> out;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
    if (options == nullptr) return out;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        // Empty values are kept out: a search for an empty string matches at every position, so
        // the replacing loops could not work with one.
        if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && o->val[0] != '\0') out.push_back(o->val);
    }
    PQconninfoFree(options);
    // PQconninfoParse reports only what the string itself sets, so the password libpq would take
    // from this variable has to be fetched separately.
    const char* env = std::getenv("PGPASSWORD");
    if (env != nullptr && env[0] != '\0') out.push_back(env);
    return out;
}

// Owns the PGconn it is given and closes it when destroyed; the server then rolls back a
// transaction still open. The calls block until the server answers, and each result is cleared
// before the method returns.
class PostgresConnection final : public Connection {
public:
    PostgresConnection(PGconn* conn, std::vector<std::string> passwords)
        : conn_(conn), passwords_(std::move(passwords)) {}
    ~PostgresConnection() override { PQfinish(conn_); }
    Engine Kind() const override { return Engine::Postgresql; }

    bool Exec(std::string_view sql, const std::vector<Value>& params, std::vector<Row>* rows,
              std::string* error) override {
        std::vector<const char*> values;
        // The pointers refer to the strings in params, which outlive the call. A null pointer is
        // how libpq is told of an SQL NULL; an empty string stays an empty string.
        for (const Value& v : params) values.push_back(v ? v->c_str() : nullptr);
        // A string_view need not end in a zero byte, which libpq requires, hence the copy.
        const std::string text(sql);
        PGresult* res = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                     nullptr, nullptr, 0);
        const ExecStatusType st = PQresultStatus(res);
        // Statements that return rows end in TUPLES_OK, even with no rows, and the others in
        // COMMAND_OK.
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
            *error = Message(res);
            PQclear(res);
            return false;
        }
        // Rows are added to what *rows already holds; it is not cleared first.
        if (rows != nullptr) {
            for (int r = 0; r < PQntuples(res); ++r) {
                Row row;
                for (int c = 0; c < PQnfields(res); ++c) {
                    // PQgetvalue returns an empty string for NULL as well, so only this test keeps
                    // the two apart.
                    if (PQgetisnull(res, r, c) != 0) {
                        row.emplace_back();
                    } else {
                        row.emplace_back(std::string(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))));
                    }
                }
                rows->push_back(std::move(row));
            }
        }
        PQclear(res);
        return true;
    }

    bool Exec_Script(const std::string& sql, std::string* error) override {
        // PQexec accepts several statements in one string, which PQexecParams does not. It stops
        // at the first that fails and returns only the last result, so rows of earlier statements
        // are lost.
        PGresult* res = PQexec(conn_, sql.c_str());
        const ExecStatusType st = PQresultStatus(res);
        const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
        if (!ok) *error = Message(res);
        PQclear(res);
        return ok;
    }

    // The exclusive form holds a transaction-scoped advisory lock that every
    // writer of the schema takes first.
    bool Begin(bool exclusive, std::string* error) override {
        if (!Exec_Script("BEGIN", error)) return false;
        // The lock belongs to the transaction and goes with its COMMIT or ROLLBACK, so there is no
        // unlock call. Another session asking for the same key waits here until then; the key must
        // therefore stay the same wherever it is used.
        if (exclusive && !Exec_Script("SELECT pg_advisory_xact_lock(5647282)", error)) {
            // BEGIN has already succeeded, so the transaction must be closed or the next Begin
            // would find it still open.
            Rollback();
            return false;
        }
        return true;
    }
    bool Commit(std::string* error) override { return Exec_Script("COMMIT", error); }
    void Rollback() override {
        // Sends nothing when no transaction is open, so it may be called after a failed Begin or
        // twice in a row. The outcome of the ROLLBACK is not reported.
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
            PGresult* res = PQexec(conn_, "ROLLBACK");
            PQclear(res);
        }
    }

    // Asks libpq's own record of the state, without a round trip. A transaction that has failed
    // and still awaits its ROLLBACK counts as open.
    bool In_Transaction() const override { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

    // COPY: one round trip for the whole data file.
    bool Insert_Records(std::int64_t collection, long first_number, const std::vector<Record>& records,
                        std::size_t from, std::string* error) override {
        PGresult* res = PQexec(conn_, "COPY records (collection_id, record_no, fields) FROM STDIN");
        if (PQresultStatus(res) != PGRES_COPY_IN) {
            *error = Message(res);
            PQclear(res);
            return false;
        }
        PQclear(res);
        const std::string id = std::to_string(collection);
        std::string chunk;
        bool sent = true;
        for (std::size_t r = from; r < records.size() && sent; ++r) {
            chunk += id;
            chunk += '\t';
            // first_number belongs to records[from], not to records[0]: with from 100 and
            // first_number 101, records[100] gets 101 and records[101] gets 102.
            chunk += std::to_string(first_number + static_cast<long>(r - from));
            chunk += '\t';
            // COPY's text form escapes its own delimiters and backslashes
            // once more around the array literal.
            for (const char c : Pg_Array_Literal(records[r])) {
                // One backslash in a field is two in the array literal and four in the COPY line;
                // COPY takes off one layer and the array parser the other.
                switch (c) {
                    case '\\': chunk += "\\\\"; break;
                    case '\t': chunk += "\\t"; break;
                    case '\n': chunk += "\\n"; break;
                    case '\r': chunk += "\\r"; break;
                    default: chunk.push_back(c);
                }
            }
            chunk += '\n';
            // Rows are gathered into pieces of about 64 KiB (1 << 16 = 65536 bytes). The size is
            // tested after a whole row, so a piece may exceed that by part of a row.
            if (chunk.size() >= 1 << 16) {
                sent = PQputCopyData(conn_, chunk.data(), static_cast<int>(chunk.size())) == 1;
                chunk.clear();
            }
        }
        if (sent && !chunk.empty()) sent = PQputCopyData(conn_, chunk.data(), static_cast<int>(chunk.size())) == 1;
        // A message in place of null makes the server fail the COPY, so a half-sent data file is
        // not stored as if it were complete.
        if (PQputCopyEnd(conn_, sent ? nullptr : "the records could not be sent") != 1) sent = false;
        bool ok = sent;
        // The results must be read until null comes back, or the connection stays busy and refuses
        // the next command. Only the first error is kept, as later ones tend to follow from it.
        while ((res = PQgetResult(conn_)) != nullptr) {
            if (PQresultStatus(res) != PGRES_COMMAND_OK) {
                if (ok) *error = Message(res);
                ok = false;
            }
            PQclear(res);
        }
        // When sending failed, ok was false from the start and the loop stored no message, so the
        // text comes from the connection, unless *error already held something.
        if (!sent && error->empty()) *error = Scrub(PQerrorMessage(conn_));
        return ok;
    }

private:
    // Prefers the result's own text and falls back to the connection's when the result is null or
    // carries none, as when libpq ran out of memory or lost the server.
    std::string Message(const PGresult* res) {
        const char* m = res != nullptr ? PQresultErrorMessage(res) : "";
        std::string text = m != nullptr && m[0] != '\0' ? m : PQerrorMessage(conn_);
        return Scrub(text);
    }
    std::string Scrub(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        for (const std::string& p : passwords_) {
            for (std::size_t at = text.find(p); at != std::string::npos; at = text.find(p, at)) text.replace(at, p.size(), "***");
        }
        return text;
    }
    PGconn* conn_;
    // Kept as long as the connection, since errors of later statements are scrubbed with them too.
    std::vector<std::string> passwords_;
};

// A failed connection may give one line for each host tried: "a\nb\n" becomes "a b".
std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // libpq's message may run over several lines; keep them on one.
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    return text;
}

}  // namespace

std::string Postgresql_Display(const std::string& conninfo) {
    char* why = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &why);
    if (options == nullptr) {
        // libpq's reason can quote parts of the string, so it is freed without being shown.
        PQfreemem(why);
        return "postgresql://(a connection string libpq cannot read)";
    }
    std::string user, host, port, dbname, rest;
    bool password = false;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        // Options the string does not set have a null value here, so defaults and environment
        // settings do not appear.
        if (o->val == nullptr || o->val[0] == '\0') continue;
        const std::string key = o->keyword;
        const std::string val = o->val;
        if (key == "password") password = true;
        else if (key == "user") user = val;
        else if (key == "host") host = val;
        else if (key == "port") port = val;
        else if (key == "dbname") dbname = val;
        else rest += (rest.empty() ? "?" : "&") + key + "=" + Percent(val);
    }
    PQconninfoFree(options);
    std::string out = "postgresql://";
    // A password without a user still shows as ":***@", so the reader can tell that one was given.
    if (!user.empty() || password) out += Percent(user) + (password ? ":***" : "") + "@";
    out += Percent(host);
    if (!port.empty()) out += ":" + port;
    if (!dbname.empty()) out += '/' + Percent(dbname);
    return out + rest;
}

std::unique_ptr<Connection> Open_Postgresql(const std::string& conninfo, std::string* error) {
    // Ours first: what the connection string (or the environment) says wins.
    std::vector<const char*> keys, values;
    // A timeout passed as a parameter would override PGCONNECT_TIMEOUT, since libpq consults the
    // environment only for options left unset; hence the test.
    if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) {
        keys.push_back("connect_timeout");
        values.push_back(kConnectTimeout);
    }
    if (std::getenv("PGAPPNAME") == nullptr) {
        keys.push_back("fallback_application_name");
        values.push_back("vek");
    }
    // With the last argument of PQconnectdbParams set to 1, a connection string given as dbname is
    // expanded in place. Later keys override earlier ones, so the order matters: the string can
    // replace the timeout above but not the encoding below.
    keys.push_back("dbname");
    values.push_back(conninfo.c_str());
    // Fields are UTF-8 text of one character per byte; the client side
    // says so whatever the environment's PGCLIENTENCODING.
    keys.push_back("client_encoding");
    values.push_back("UTF8");
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
    std::vector<std::string> passwords = Passwords(conninfo);
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        // The message is copied before PQfinish frees the memory it lies in. A failed connection
        // must be finished as well, and PQfinish accepts null.
        std::string text = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
        PQfinish(conn);
        for (const std::string& p : passwords) {
            for (std::size_t at = text.find(p); at != std::string::npos; at = text.find(p, at)) text.replace(at, p.size(), "***");
        }
        *error = Trim(text);
        return nullptr;
    }
    auto c = std::make_unique<PostgresConnection>(conn, std::move(passwords));
    // Notices (a table that exists already) are not the user's business.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    return c;
}

}  // namespace vek::store
