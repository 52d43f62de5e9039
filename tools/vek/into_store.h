// A terminal's data files into a database (--into): the upload of one data
// file held in memory until it is whole, committed with its bookkeeping in
// one transaction (store/store.h), and only then, with --delete-after, the
// terminal's file emptied, when it still holds exactly the records
// committed.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "cli.h"
#include "store/store.h"

namespace vek::cli {

struct IntoOptions {
    bool delete_after = false;
    std::string collector;    // who stored it, for the collections table
    std::string lease_owner;  // --queue: the commit needs this collector's lease
    // Asked after each record: false stops the upload (a lost lease).
    std::function<bool()> keep_going;
};

struct IntoTally {
    long records = 0;  // records the terminal sent
    long stored = 0;   // of them, stored by this run
    long already = 0;  // of them, stored by an earlier run whose delete was due
    bool deleted = false;
};

// This machine and process, as a collector's name ("host:pid").
std::string Collector_Name();

// Opens the target; prints "vek <command>: <why>" and gives null when it
// cannot be used.
std::unique_ptr<store::Store> Open_Target(const std::string& command, const std::string& target);

// Data file `designator` of the terminal on the open session (offline)
// into the store. The exit status: 0, 1 (the reason printed, prefixed by
// `what`), or kInterruptedStatus.
int Upload_Into_Store(PortSession& session, store::Store& store, const store::Terminal& terminal,
                      const std::string& designator, const std::optional<store::DueDelete>& due,
                      const IntoOptions& options, const std::string& what, IntoTally* tally);

// Every non-empty data file of the terminal (record counts from its status
// reply) into the store, and the due deletes of the empty ones settled.
// *files and *records count the files uploaded and the records they stored.
int Collect_Into_Store(PortSession& session, store::Store& store, const store::Terminal& terminal,
                       const long counts[kDataFiles], const IntoOptions& options, int* files, long* records);

// A due delete of a data file that the terminal shows empty is settled.
bool Settle_Empty(store::Store& store, const store::DueDelete& due, const std::string& what);

}  // namespace vek::cli
