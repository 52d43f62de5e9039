// Where vek puts a terminal's records when they go into a database
// (--into): SQLite or PostgreSQL behind one interface, with the bookkeeping
// that stores every record exactly once even when a collector dies between
// the commit and the terminal's delete:
//   - the records of one data file and their collection row commit in one
//     transaction (nothing of a failed upload is stored);
//   - with --delete-after, the same transaction notes that a delete is due,
//     with the record count and digest of what the terminal held;
//   - the delete is done only after that commit, and settled afterwards;
//   - a later run that finds a delete still due and the terminal still
//     holding those records (same digest over the first `records` of them)
//     stores only what came after them, and deletes; a terminal that holds
//     other records settles the due delete as gone and is stored whole.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection.h"
#include "field_text.h"

namespace vek::store {

// A terminal: the port it is on and, on a multi-drop line, its identifier.
struct Terminal {
    std::string port;
    std::string drop_id;
};

// One data file uploaded whole.
struct Upload {
    int data_file = 0;
    std::string file_name;  // the leading field
    std::vector<Record> records;
    std::string started;  // UTC time stamps (Now_Text)
    std::string finished;
};

// A delete that a commit noted and that may not have happened yet.
struct DueDelete {
    std::int64_t id = 0;
    std::int64_t collection = 0;  // the last collection that holds its records
    long records = 0;             // what the terminal held then
    std::string digest;           // Records_Digest of them
};

// Which records of an upload are new: the terminal still holding a due
// delete's records means the first `records` of them are stored already.
struct Plan {
    std::size_t first_new = 0;
    bool due_held = false;
};
Plan Plan_Upload(const std::optional<DueDelete>& due, const std::vector<Record>& records);

struct Stored {
    std::int64_t collection = 0;  // 0 when nothing new was stored
    std::size_t records = 0;      // records stored by this commit
    std::size_t already = 0;      // records the store held already
    std::optional<DueDelete> due;  // the delete now due, if any
};

// A queue row a collector holds.
struct Claim {
    Terminal terminal;
    std::string taken_from;  // the collector whose lease lapsed, or empty
};

// Now as the store's time stamps: "2024-05-01 12:00:00.123+00:00" (UTC).
std::string Now_Text();

// One connection; its operations take turns under the store's own lock, so
// the workers of one collector may share it (each call is one step: a read,
// or a transaction begun and ended within it). The writes that follow a
// terminal's upload (Store_Upload, Settle) of every worker waiting at the
// time go into one transaction, each under a savepoint of its own: one
// commit, and one flush to the disk, for all of them, and a step that fails
// leaves the others as they were.
class Store {
public:
    // sqlite:PATH, a PATH ending in .db, .sqlite or .sqlite3, or
    // postgresql://... / postgres://...; made or upgraded to the current
    // schema. Null with a message naming the target (never a password).
    static std::unique_ptr<Store> Open(const std::string& target, std::string* error);
    // Whether a text names a database target at all.
    static bool Is_Target(const std::string& target);

    const std::string& Name() const { return name_; }
    Engine Kind() const { return conn_->Kind(); }
    Connection& Raw() { return *conn_; }

    // The deletes due on the terminal's data files, by data file.
    bool Due_Deletes(const Terminal& terminal, std::map<int, DueDelete>* due, std::string* error);

    // In one transaction: the upload's records not stored before as a
    // complete collection, `due` settled (carried on when the terminal still
    // held its records, gone otherwise), and a new delete noted as due when
    // `delete_due` or when the terminal still held a due delete's records.
    // `lease_owner` not empty: the commit happens only while that collector
    // still holds the terminal's queue row.
    bool Store_Upload(const Terminal& terminal, const Upload& upload, const std::optional<DueDelete>& due,
                      bool delete_due, const std::string& collector, const std::string& lease_owner, Stored* out,
                      std::string* error);
    // A due delete settled: "done" (the terminal emptied the file) or "gone"
    // (it no longer held the records).
    bool Settle(const DueDelete& due, const char* state, std::string* error);

    // ---- The shared queue of terminals (PostgreSQL) ----
    bool Add_Ports(const std::vector<Terminal>& ports, int* added, std::string* error);
    // The database's clock now: a pass collects the ports not finished since.
    bool Clock(std::string* now, std::string* error);
    // Takes a free port not finished since pass_start, with a lease of
    // lease_s seconds; false with an empty *error when none is free.
    bool Claim_Port(const std::string& owner, double lease_s, const std::string& pass_start, Claim* claim,
                    std::string* error);
    // Extends the lease; false when it is no longer ours (lapsed, taken).
    bool Renew(const std::string& owner, const Terminal& terminal, double lease_s, std::string* error);
    // The port done for this pass, its lease given up.
    bool Finish_Port(const std::string& owner, const Terminal& terminal, const std::string& result,
                     std::string* error);
    // Ports not finished since pass_start that a collector other than
    // `owner` holds a live lease on.
    bool Leased_Elsewhere(const std::string& owner, const std::string& pass_start, long* count, std::string* error);
    // Every live lease of `owner` extended at once; the terminals it still
    // holds into *held.
    bool Renew_All(const std::string& owner, double lease_s, std::vector<Terminal>* held, std::string* error);
    // The lease given up without the port counting as done (an interrupted
    // collector): another may take it at once.
    bool Release_Port(const std::string& owner, const Terminal& terminal, std::string* error);

private:
    Store(std::unique_ptr<Connection> conn, std::string name) : conn_(std::move(conn)), name_(std::move(name)) {}
    bool Ensure_Schema(std::string* error);
    bool Terminal_Id(const Terminal& terminal, std::string* id, std::string* error);
    bool Fail(const std::string& what, const std::string& why, std::string* error);

    // A write waiting for its turn in a transaction.
    struct Pending {
        const std::function<bool(std::string*)>* work;
        std::string* error;
        bool ok = false;
        bool done = false;
    };
    static constexpr std::size_t kMaxBatch = 64;
    // Runs `work` (its statements; false with the message in *error) within
    // a transaction shared with the other writes waiting now.
    bool Batched(const std::function<bool(std::string*)>& work, std::string* error);
    void Run_Batch(const std::vector<Pending*>& batch);

    std::mutex pending_mutex_;
    std::condition_variable pending_wake_;
    std::deque<Pending*> pending_;
    bool leading_ = false;

    std::mutex mutex_;  // the connection
    std::unique_ptr<Connection> conn_;
    std::string name_;
};

}  // namespace vek::store
