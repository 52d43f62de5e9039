/*
 * Stores uploads from terminals in SQLite or PostgreSQL, and remembers which stored records are
 * still due for deletion on the terminal, so that a later upload of the same records is not stored
 * twice. A store is handed out only after its schema has been brought to the current version.
 * Uploads and settlements are queued as steps, and one waiting thread runs them for all in a
 * shared transaction. The other calls use the connection directly. mutex_ guards the connection
 * and pending_mutex_ the queue, and the two are not held together. The port queue is written in
 * PostgreSQL's SQL, with leases measured by the database's clock.
 */
#include "store.h"

#include <chrono>
#include <ctime>
#include <cstdio>

#include "digest.h"
#include "schema.h"

namespace vek::store {
namespace {

// The name has to be longer than the tail: "a.db" matches ".db", a bare ".db" does not.
bool Ends_With(const std::string& s, const std::string& tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool Is_Postgresql(const std::string& t) {
    return t.rfind("postgresql://", 0) == 0 || t.rfind("postgres://", 0) == 0;
}

// The prefix wins over the ending and is cut off: "sqlite:x.db" gives "x.db". "sqlite:" alone
// returns true with an empty path, which Open refuses. On false, *path is left as it was.
bool Sqlite_Path(const std::string& t, std::string* path) {
    if (t.rfind("sqlite:", 0) == 0) {
        *path = t.substr(7);
        return true;
    }
    if (Ends_With(t, ".db") || Ends_With(t, ".sqlite") || Ends_With(t, ".sqlite3")) {
        *path = t;
        return true;
    }
    return false;
}

std::string Number(long long v) { return std::to_string(v); }

// NULL counts as 0, which is what max() gives over an empty table. Text that does not start with a
// number makes stoll throw, so this is for numeric columns only.
long long To_Number(const Value& v) { return v ? std::stoll(*v) : 0; }

}  // namespace

std::string Now_Text() {
    // The calendar of <chrono>: the same on every platform, no gmtime_r.
    using namespace std::chrono;
    // Rounded down to whole milliseconds first, so that the remainder after taking off the day
    // splits exactly into hours, minutes, seconds and 0 to 999 milliseconds. system_clock counts
    // in UTC, hence the fixed +00:00.
    const auto now = floor<milliseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{now - day};
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%03d+00:00", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

// Decides how many leading records of an upload are already stored. With 100 records due and 130
// on the terminal, the digest of the first 100 is compared: if it matches, first_new is 100 and
// only the last 30 are new. With 80 on the terminal the size test fails before any digest is made,
// and the plan stays at its defaults, as it does when the digest differs.
Plan Plan_Upload(const std::optional<DueDelete>& due, const std::vector<Record>& records) {
    Plan plan;
    if (!due || due->records <= 0) return plan;
    const auto held = static_cast<std::size_t>(due->records);
    if (records.size() >= held && Records_Digest(records, held) == due->digest) {
        plan.first_new = held;
        plan.due_held = true;
    }
    return plan;
}

// Looks at the spelling only and opens nothing, so true does not promise that Open will succeed.
bool Store::Is_Target(const std::string& target) {
    std::string path;
    return Is_Postgresql(target) || Sqlite_Path(target, &path);
}

std::unique_ptr<Store> Store::Open(const std::string& target, std::string* error) {
    std::string path;
    std::unique_ptr<Connection> conn;
    std::string name;
    std::string why;
    if (Is_Postgresql(target)) {
        // This name starts the store's error messages, so it comes from Postgresql_Display and not
        // from the target itself.
        name = Postgresql_Display(target);
        conn = Open_Postgresql(target, &why);
    } else if (Sqlite_Path(target, &path)) {
        name = "sqlite:" + path;
        if (path.empty()) {
            *error = "sqlite: needs a file name (sqlite:PATH)";
            return nullptr;
        }
        conn = Open_Sqlite(path, &why);
    } else {
        *error = "'" + target + "' is not a database target: sqlite:PATH, a file ending in .db or .sqlite, or "
                 "postgresql://...";
        return nullptr;
    }
    if (!conn) {
        *error = name + ": " + why;
        return nullptr;
    }
    std::unique_ptr<Store> store(new Store(std::move(conn), name));
    // No lock is needed in here: the store has not been returned yet, so no other thread can know
    // it. On failure the unique_ptr destroys it.
    if (!store->Ensure_Schema(error)) return nullptr;
    return store;
}

// Rolls back whatever transaction is open on the connection, then writes the message. A step run
// by Run_Batch must not call this, since it would undo the other steps of the batch as well;
// Store_Upload and Settle build their messages themselves for that reason.
bool Store::Fail(const std::string& what, const std::string& why, std::string* error) {
    conn_->Rollback();
    *error = name_ + ": " + what + ": " + why;
    return false;
}

// Reads the version without a lock first, so that opening an up-to-date store costs two reads and
// blocks nobody. Only an older store goes on to the exclusive transaction.
bool Store::Ensure_Schema(std::string* error) {
    const bool pg = Kind() == Engine::Postgresql;
    const char* exists = pg ? "SELECT to_regclass('vek_schema') IS NOT NULL"
                            : "SELECT count(*) > 0 FROM sqlite_master WHERE type = 'table' AND name = 'vek_schema'";
    // Gives 0 when vek_schema does not exist, which Schema_Step takes as an empty database. The
    // table is looked up first because selecting from a missing one would be an error.
    auto version = [&](int* v, std::string* why) {
        std::vector<Row> rows;
        if (!conn_->Exec(exists, {}, &rows, why)) return false;
        const std::string yes = rows.empty() || !rows[0][0] ? "" : *rows[0][0];
        // PostgreSQL writes true as "t", SQLite as "1".
        if (yes != "t" && yes != "1") {
            *v = 0;
            return true;
        }
        rows.clear();
        if (!conn_->Exec("SELECT max(version) FROM vek_schema", {}, &rows, why)) return false;
        *v = rows.empty() ? 0 : static_cast<int>(To_Number(rows[0][0]));
        return true;
    };
    std::string why;
    int v = 0;
    if (!version(&v, &why)) return Fail("cannot read the schema version", why, error);
    if (v == kSchemaVersion) return true;
    // No transaction has been started at this point, so there is nothing to roll back, unlike in
    // the same test under the lock.
    if (v > kSchemaVersion) {
        *error = name_ + ": holds schema version " + std::to_string(v) + ", newer than this vek knows (" +
                 std::to_string(kSchemaVersion) + "): use a newer vek";
        return false;
    }
    // Under the exclusive lock, again: another collector may have made it.
    if (!conn_->Begin(true, &why)) return Fail("cannot lock the schema", why, error);
    if (!version(&v, &why)) return Fail("cannot read the schema version", why, error);
    if (v > kSchemaVersion) {
        conn_->Rollback();
        *error = name_ + ": holds schema version " + std::to_string(v) + ", newer than this vek knows (" +
                 std::to_string(kSchemaVersion) + "): use a newer vek";
        return false;
    }
    // An empty database runs the steps from 0 and from 1 and ends at 2; a store at version 1 runs
    // only the second. If another collector finished the upgrade while this one waited for the
    // lock, v is already 2 and no step runs.
    while (v < kSchemaVersion) {
        if (!conn_->Exec_Script(Schema_Step(Kind(), v), &why)) {
            return Fail("cannot make schema version " + std::to_string(v + 1), why, error);
        }
        ++v;
    }
    // An UPDATE cannot create the row, so it relies on the steps having put one into vek_schema.
    // It is in the same transaction as the steps: the tables and the number that describes them
    // change together or not at all.
    if (!conn_->Exec("UPDATE vek_schema SET version = $1", {Number(v)}, nullptr, &why)) {
        return Fail("cannot note the schema version", why, error);
    }
    if (!conn_->Commit(&why)) return Fail("cannot commit the schema", why, error);
    return true;
}

// Finds the terminal's id, adding the terminal if it is new. Takes no lock: it runs inside a step,
// where mutex_ is already held, and locking it again would deadlock.
bool Store::Terminal_Id(const Terminal& t, std::string* id, std::string* error) {
    if (!conn_->Exec("INSERT INTO terminals (port, drop_id) VALUES ($1, $2) ON CONFLICT (port, drop_id) DO NOTHING",
                     {t.port, t.drop_id}, nullptr, error)) {
        return false;
    }
    std::vector<Row> rows;
    // A separate SELECT, because an INSERT that met a conflict and did nothing would return no row
    // for RETURNING.
    if (!conn_->Exec("SELECT id FROM terminals WHERE port = $1 AND drop_id = $2", {t.port, t.drop_id}, &rows, error)) {
        return false;
    }
    if (rows.empty() || !rows[0][0]) {
        *error = "the terminal's row is missing";
        return false;
    }
    *id = *rows[0][0];
    return true;
}

// Gives the terminal's open deletes by data file number. The map is emptied first, so after a
// failure it holds nothing from an earlier call.
bool Store::Due_Deletes(const Terminal& t, std::map<int, DueDelete>* due, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    due->clear();
    std::vector<Row> rows;
    std::string why;
    if (!conn_->Exec("SELECT d.data_file, d.id, d.collection_id, d.records, d.digest FROM deletes d "
                     "JOIN terminals t ON t.id = d.terminal_id "
                     "WHERE t.port = $1 AND t.drop_id = $2 AND d.state = 'due'",
                     {t.port, t.drop_id}, &rows, &why)) {
        return Fail("cannot read the deletes due", why, error);
    }
    for (const Row& r : rows) {
        DueDelete d;
        d.id = To_Number(r[1]);
        d.collection = To_Number(r[2]);
        d.records = static_cast<long>(To_Number(r[3]));
        d.digest = r[4].value_or("");
        (*due)[static_cast<int>(To_Number(r[0]))] = d;
    }
    return true;
}

// Runs the step in a transaction shared with other threads' steps and returns once its outcome is
// known. If A leads alone while B and C arrive, those two wait; when A is done, one of them leads
// and commits both at once. The step runs with mutex_ held, perhaps on another caller's thread, so
// it must use conn_ directly and never call a method that locks mutex_.
bool Store::Batched(const std::function<bool(std::string*)>& work, std::string* error) {
    // Lives on this caller's stack, and the queue holds only its address. That works because the
    // caller does not leave before done is set.
    Pending mine{&work, error};
    std::unique_lock<std::mutex> q(pending_mutex_);
    pending_.push_back(&mine);
    while (!mine.done) {
        // Someone else is leading. After waking, the loop looks again: either this step was in the
        // finished batch, or this thread may now lead.
        if (leading_) {
            pending_wake_.wait(q);
            continue;
        }
        // Lead: every step waiting now goes into one transaction.
        leading_ = true;
        std::vector<Pending*> batch;
        // Oldest first, up to kMaxBatch. If the leader's own step does not fit, its done stays
        // false and it goes round again.
        while (!pending_.empty() && batch.size() < kMaxBatch) {
            batch.push_back(pending_.front());
            pending_.pop_front();
        }
        // Released while the database works, so that new callers can queue up for the next batch.
        q.unlock();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Run_Batch(batch);
        }
        q.lock();
        leading_ = false;
        // Set under pending_mutex_, after ok and the messages were written, so a waiter that sees
        // done also sees its result. Once the lock is let go the owners may return, and their
        // Pending must not be touched again.
        for (Pending* p : batch) p->done = true;
        // Wakes all waiters, not one: those of this batch have to return, and one of the others
        // has to take the lead.
        pending_wake_.notify_all();
    }
    return mine.ok;
}

// Runs the steps in order and gives each its own result. A step counts as successful only once the
// common commit has succeeded. Expects mutex_ to be held by the caller.
void Store::Run_Batch(const std::vector<Pending*>& batch) {
    std::string why;
    if (!conn_->Begin(false, &why)) {
        for (Pending* p : batch) *p->error = name_ + ": cannot begin: " + why;
        return;
    }
    // Each step under a savepoint of its own: a step that fails leaves the
    // others of the transaction as they were.
    std::string ended;  // why the database ended the transaction itself
    for (Pending* p : batch) {
        std::string mark;
        if (!ended.empty() || !conn_->Exec_Script("SAVEPOINT vek_step", &mark)) {
            *p->error = name_ + ": cannot begin: " + (ended.empty() ? mark : ended);
            // Without a savepoint this step could not be undone alone, so it does not run; the
            // next one still gets its try.
            continue;
        }
        p->ok = (*p->work)(p->error);
        std::string ignored;
        // SQLite can roll back a whole transaction by itself on some errors, such as a full disk.
        // The savepoints are gone then, and further statements would each commit on their own.
        if (!conn_->In_Transaction()) {
            // Rolled back whole: nothing of this transaction is kept, and
            // nothing more may run outside one.
            ended = p->ok ? std::string("the transaction ended") : *p->error;
            break;
        }
        // In PostgreSQL this also makes the transaction usable again after a failed statement.
        if (!p->ok) conn_->Exec_Script("ROLLBACK TO SAVEPOINT vek_step", &ignored);
        // ROLLBACK TO leaves the savepoint in place, so it is released in both cases; otherwise
        // the next one of the same name would nest inside it.
        conn_->Exec_Script("RELEASE SAVEPOINT vek_step", &ignored);
    }
    if (!ended.empty()) {
        for (Pending* p : batch) {
            // A step that failed by itself keeps its own message. Those that had succeeded, and
            // those that never got their turn, are told why the batch was lost.
            if (p->ok || p->error->empty()) *p->error = name_ + ": rolled back with the others: " + ended;
            p->ok = false;
        }
        return;
    }
    if (!conn_->Commit(&why)) {
        conn_->Rollback();
        for (Pending* p : batch) {
            // Steps that failed earlier already have their own reason.
            if (!p->ok) continue;
            p->ok = false;
            *p->error = name_ + ": cannot commit: " + why;
        }
    }
}

// Stores the records that are not yet held and brings the due delete up to date in one step. Say
// 100 records are due and the terminal now holds those plus 30 more: the old delete becomes
// 'carried', a collection is stored with records 101 to 130, and a new delete is noted for all
// 130. If the first 100 no longer match, the old delete becomes 'gone' and everything is stored
// from record 1.
bool Store::Store_Upload(const Terminal& t, const Upload& u, const std::optional<DueDelete>& due, bool delete_due,
                         const std::string& collector, const std::string& lease_owner, Stored* out,
                         std::string* error) {
    *out = Stored{};
    const Plan plan = Plan_Upload(due, u.records);
    const std::size_t held = u.records.size();
    // The terminal holds exactly what is stored and due: nothing to change.
    if (plan.due_held && plan.first_new == held) {
        out->already = plan.first_new;
        out->due = due;
        return true;
    }
    // Filled in by the step and copied to *out only after the commit, so a failed upload leaves
    // *out empty.
    Stored result;
    result.already = plan.first_new;
    // The digest outside the transaction: it holds up every collector's
    // commit otherwise.
    const std::string digest = (delete_due || plan.due_held) && held > 0 ? Records_Digest(u.records, held) : "";
    // Capturing by reference is fine even if another thread runs this, because Batched keeps this
    // call waiting until the step is over.
    const auto work = [&](std::string* message) {
        std::string why;
        const auto fail = [&](const std::string& what, const std::string& reason) {
            *message = name_ + ": " + what + ": " + reason;
            return false;
        };
        result = Stored{};
        result.already = plan.first_new;
        // An empty lease_owner means that the terminal was not claimed from the queue, and nothing
        // is checked.
        if (!lease_owner.empty()) {
            std::vector<Row> rows;
            // FOR UPDATE keeps the row locked until the transaction ends, so no other collector
            // can claim the port between this check and the commit. clock_timestamp() moves on
            // within a transaction, where now() would stay at its start and overlook a lease that
            // ran out behind earlier steps of the batch.
            const char* sql = "SELECT owner FROM queue_ports WHERE port = $1 AND drop_id = $2 AND owner = $3 "
                              "AND lease_until > clock_timestamp() FOR UPDATE";
            if (!conn_->Exec(sql, {t.port, t.drop_id, lease_owner}, &rows, &why)) return fail("cannot check the lease", why);
            if (rows.empty()) return fail("not stored", "the lease on " + t.port + " was lost to another collector");
        }
        std::string terminal_id;
        if (!Terminal_Id(t, &terminal_id, &why)) return fail("cannot note the terminal", why);
        const std::string now = Now_Text();
        if (due) {
            std::vector<Row> rows;
            // The test for 'due' together with RETURNING shows whether this step did the settling.
            // No row means that another got there first, and the plan made from the old delete no
            // longer holds.
            if (!conn_->Exec("UPDATE deletes SET state = $1, settled = $2 WHERE id = $3 AND state = 'due' RETURNING id",
                             {plan.due_held ? "carried" : "gone", now, Number(due->id)}, &rows, &why)) {
                return fail("cannot settle the delete due", why);
            }
            if (rows.empty()) return fail("not stored", "its delete due was settled meanwhile by another collector");
        }
        std::int64_t collection = due ? due->collection : 0;
        // An empty upload gets a collection row too, with first_record 1 and record_count 0.
        if (held > plan.first_new || held == 0) {
            std::vector<Row> rows;
            if (!conn_->Exec("INSERT INTO collections (terminal_id, data_file, file_name, started, finished, first_record, "
                             "record_count, status, collector) VALUES ($1, $2, $3, $4, $5, $6, $7, 'complete', $8) RETURNING id",
                             {terminal_id, Number(u.data_file), Latin1_Text(u.file_name), u.started, u.finished,
                              Number(static_cast<long long>(plan.first_new) + 1),
                              Number(static_cast<long long>(held - plan.first_new)), collector},
                             &rows, &why) ||
                rows.empty()) {
                return fail("cannot store the collection", why);
            }
            collection = To_Number(rows[0][0]);
            // Takes the whole list and the index to start from: with first_new 100, the record at
            // index 100 becomes number 101.
            if (!conn_->Insert_Records(collection, static_cast<long>(plan.first_new) + 1, u.records, plan.first_new, &why)) {
                return fail("cannot store the records", why);
            }
            result.collection = collection;
            result.records = held - plan.first_new;
        }
        // A delete that was still due is noted again even if delete_due is false, since the old
        // row has just been settled. The new one counts every record held, old and new, because
        // Plan_Upload compares from the first record on.
        if ((delete_due || plan.due_held) && held > 0) {
            DueDelete d;
            d.collection = collection;
            d.records = static_cast<long>(held);
            d.digest = digest;
            std::vector<Row> rows;
            if (!conn_->Exec("INSERT INTO deletes (terminal_id, data_file, collection_id, records, digest, state, noted) "
                             "VALUES ($1, $2, $3, $4, $5, 'due', $6) RETURNING id",
                             {terminal_id, Number(u.data_file), Number(collection), Number(d.records), d.digest, now}, &rows,
                             &why) ||
                rows.empty()) {
                return fail("cannot note the delete due", why);
            }
            d.id = To_Number(rows[0][0]);
            result.due = d;
        }
        return true;
    };
    if (!Batched(work, error)) return false;
    *out = result;
    return true;
}

// Closes a delete with the given state. One that is no longer due is left as it is, and the call
// still returns true, so settling twice does no harm.
bool Store::Settle(const DueDelete& due, const char* state, std::string* error) {
    const auto work = [&](std::string* message) {
        std::string why;
        if (conn_->Exec("UPDATE deletes SET state = $1, settled = $2 WHERE id = $3 AND state = 'due'",
                        {std::string(state), Now_Text(), Number(due.id)}, nullptr, &why)) {
            return true;
        }
        *message = name_ + ": cannot settle the delete due: " + why;
        return false;
    };
    return Batched(work, error);
}

// Adds all ports or none. *added counts only the new ones: three ports of which one is queued
// already give 2. It is meaningful only when the call returns true.
bool Store::Add_Ports(const std::vector<Terminal>& ports, int* added, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    *added = 0;
    std::string why;
    if (!conn_->Begin(false, &why)) return Fail("cannot begin", why, error);
    for (const Terminal& t : ports) {
        std::vector<Row> rows;
        if (!conn_->Exec("INSERT INTO queue_ports (port, drop_id) VALUES ($1, $2) ON CONFLICT (port, drop_id) DO NOTHING "
                         "RETURNING port",
                         {t.port, t.drop_id}, &rows, &why)) {
            return Fail("cannot add " + t.port, why, error);
        }
        *added += static_cast<int>(rows.size());
    }
    if (!conn_->Commit(&why)) return Fail("cannot commit", why, error);
    return true;
}

// Gives the database's time, not this machine's, as text that Claim_Port and Leased_Elsewhere can
// take as pass_start. Collectors on different machines thus compare against one clock.
bool Store::Clock(std::string* now, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Row> rows;
    std::string why;
    if (!conn_->Exec("SELECT clock_timestamp()", {}, &rows, &why) || rows.empty()) return Fail("cannot read the clock", why, error);
    *now = rows[0][0].value_or("");
    return true;
}

// Leases one free port that has not been finished since pass_start. For a pass begun at 10:00, a
// port finished at 09:50 is offered, one finished at 10:05 is not. False has two meanings: with
// *error empty there is nothing to claim now, otherwise the query failed.
bool Store::Claim_Port(const std::string& owner, double lease_s, const std::string& pass_start, Claim* claim,
                       std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    error->clear();
    std::vector<Row> rows;
    std::string why;
    // SKIP LOCKED: collectors claiming at once each get another row.
    const char* sql =
        "WITH next AS (SELECT port, drop_id, owner AS was FROM queue_ports "
        "  WHERE (lease_until IS NULL OR lease_until < clock_timestamp()) "
        "    AND (last_finished IS NULL OR last_finished < $3::timestamptz) "
        "  ORDER BY port, drop_id LIMIT 1 FOR UPDATE SKIP LOCKED) "
        "UPDATE queue_ports q SET owner = $1, "
        "  lease_until = clock_timestamp() + make_interval(secs => $2::double precision), "
        "  last_started = clock_timestamp() "
        "FROM next WHERE q.port = next.port AND q.drop_id = next.drop_id "
        "RETURNING q.port, q.drop_id, next.was";
    // Choosing and leasing are one statement, so the row lock is needed only for a moment and the
    // lease protects the port afterwards. "was" is read before the update, as q.owner in RETURNING
    // would already be the new owner.
    if (!conn_->Exec(sql, {owner, std::to_string(lease_s), pass_start}, &rows, &why)) {
        return Fail("cannot claim a port", why, error);
    }
    if (rows.empty()) return false;
    claim->terminal.port = rows[0][0].value_or("");
    claim->terminal.drop_id = rows[0][1].value_or("");
    // Not empty when the former holder let its lease run out without finishing or releasing the
    // port.
    claim->taken_from = rows[0][2].value_or("");
    return true;
}

// The new end counts from now and is not added to the old one: renewing for 60 seconds with 20
// left gives 60, not 80. A lease that has run out cannot be revived, even if nobody else has
// claimed the port yet.
bool Store::Renew(const std::string& owner, const Terminal& t, double lease_s, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Row> rows;
    std::string why;
    if (!conn_->Exec("UPDATE queue_ports SET lease_until = clock_timestamp() + make_interval(secs => $4::double precision) "
                     "WHERE port = $1 AND drop_id = $2 AND owner = $3 AND lease_until > clock_timestamp() RETURNING port",
                     {t.port, t.drop_id, owner, std::to_string(lease_s)}, &rows, &why)) {
        return Fail("cannot renew the lease on " + t.port, why, error);
    }
    if (rows.empty()) {
        *error = name_ + ": the lease on " + t.port + " lapsed";
        return false;
    }
    return true;
}

// Ends the lease and sets last_finished, which takes the port out of the current pass. If another
// collector owns the port by now, no row matches: its lease stays untouched and the call still
// returns true.
bool Store::Finish_Port(const std::string& owner, const Terminal& t, const std::string& result, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string why;
    if (!conn_->Exec("UPDATE queue_ports SET owner = NULL, lease_until = NULL, last_finished = clock_timestamp(), "
                     "last_collector = $3, last_result = $4 WHERE port = $1 AND drop_id = $2 AND owner = $3",
                     {t.port, t.drop_id, owner, result}, nullptr, &why)) {
        return Fail("cannot finish " + t.port, why, error);
    }
    return true;
}

// Counts the ports of this pass that others hold under a running lease. They may yet become
// claimable, if a holder gives one up or its lease runs out, so a Claim_Port that found nothing
// does not by itself mean that the pass is over.
bool Store::Leased_Elsewhere(const std::string& owner, const std::string& pass_start, long* count, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Row> rows;
    std::string why;
    if (!conn_->Exec("SELECT count(*) FROM queue_ports WHERE lease_until >= clock_timestamp() "
                     "AND (last_finished IS NULL OR last_finished < $1::timestamptz) AND owner <> $2",
                     {pass_start, owner}, &rows, &why) ||
        rows.empty()) {
        return Fail("cannot read the queue", why, error);
    }
    *count = static_cast<long>(To_Number(rows[0][0]));
    return true;
}

// Extends every running lease of this owner in one statement. A port whose lease has run out is
// missing from *held, which is how the caller learns of the loss; an empty list is not an error.
bool Store::Renew_All(const std::string& owner, double lease_s, std::vector<Terminal>* held, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    held->clear();
    std::vector<Row> rows;
    std::string why;
    if (!conn_->Exec("UPDATE queue_ports SET lease_until = clock_timestamp() + make_interval(secs => $2::double precision) "
                     "WHERE owner = $1 AND lease_until > clock_timestamp() RETURNING port, drop_id",
                     {owner, std::to_string(lease_s)}, &rows, &why)) {
        return Fail("cannot renew the leases", why, error);
    }
    for (const Row& r : rows) held->push_back({r[0].value_or(""), r[1].value_or("")});
    return true;
}

// Unlike Finish_Port this leaves last_finished alone, so the port can be claimed again in the same
// pass.
bool Store::Release_Port(const std::string& owner, const Terminal& t, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string why;
    if (!conn_->Exec("UPDATE queue_ports SET owner = NULL, lease_until = NULL WHERE port = $1 AND drop_id = $2 AND "
                     "owner = $3",
                     {t.port, t.drop_id, owner}, nullptr, &why)) {
        return Fail("cannot give up " + t.port, why, error);
    }
    return true;
}

}  // namespace vek::store
