/*
 * Carries records from the terminal through memory into the store and, on request, empties the
 * terminal's file afterwards. Collect_Into_Store walks the data files and hands each filled one to
 * Upload_Into_Store, where On_Record gathers the records in a Held, the store commits them, and
 * Count_Now must confirm the number before the delete is sent. A DueDelete links one run to the
 * next: it stays open from the commit until Settle, so a run that dies in between can be completed
 * later. The session is offline whenever an upload or a count begins.
 */
#include "into_store.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "platform.h"
#include "signals.h"
#include "upload_support.h"
#include "vek/vek.h"

namespace vek::cli {
namespace {

// The context of On_Record for one upload. The pointers are borrowed from Upload_Into_Store and
// its caller, so it must not outlive that call.
struct Held {
    store::Upload upload;
    const IntoOptions* options;
    Progress* progress;
    bool stopped = false;  // by the handler: Ctrl-C or a lost lease
};

// Returning 1 asks for the next record, 0 ends the upload, which then counts as failed and stores
// nothing.
int VEK_CALL On_Record(void* ctx, long record, long total, const VEK_Field* fields, int count) {
    auto* h = static_cast<Held*>(ctx);
    store::Record r;
    for (int i = 0; i < count; ++i) {
        // Built from pointer and length, so zero bytes inside a field survive. A negative length
        // gives an empty field.
        r.emplace_back(reinterpret_cast<const char*>(fields[i].bytes),
                       static_cast<std::size_t>(fields[i].length < 0 ? 0 : fields[i].length));
    }
    // Record 0 carries the file's name, not data, so it is left out of the records and of the
    // progress.
    if (record == 0) {
        h->upload.file_name = r.empty() ? std::string() : r[0];
    } else {
        h->upload.records.push_back(std::move(r));
        On_Progress(h->progress, record, total);
    }
    // An unset keep_going is tested first, because calling an empty std::function throws.
    if (Interrupt_Requested() || (h->options->keep_going && !h->options->keep_going())) {
        h->stopped = true;
        return 0;
    }
    return 1;
}

// The record count of data file i now; -1 after printing why not.
long Count_Now(PortSession& session, int i, const std::string& what) {
    // Needs the session offline and leaves it so on success. The result -1 keeps a failure apart
    // from a true count of 0.
    if (!session.Online()) return -1;
    char status[256] = {};
    Clear_Last_Message();
    if (VEK_Link_Get_Data(Link(), "RX", status) != 1) {
        Fail(what + ": status read failed");
        return -1;
    }
    session.Offline();
    const StatusTable table = Parse_Status(status, std::strlen(status));
    // A short reply will do if it reaches this file: with 5 entries, file 4 can be read and file 5
    // cannot.
    if (i >= table.files) {
        Error_Say("vek: %s: the status reply is too short\n", what.c_str());
        return -1;
    }
    return table.entry[i].records;
}

}  // namespace

std::string Collector_Name() { return Host_And_Process(); }

std::unique_ptr<store::Store> Open_Target(const std::string& command, const std::string& target) {
    std::string error;
    auto s = store::Store::Open(target, &error);
    if (!s) Error_Say("vek %s: %s\n", command.c_str(), error.c_str());
    return s;
}

bool Settle_Empty(store::Store& store, const store::DueDelete& due, const std::string& what) {
    std::string error;
    // "gone" marks a delete whose effect was only found afterwards; a delete made by the same run
    // is settled as "done".
    if (store.Settle(due, "gone", &error)) return true;
    Error_Say("vek: %s: %s\n", what.c_str(), error.c_str());
    return false;
}

int Upload_Into_Store(PortSession& session, store::Store& store, const store::Terminal& terminal,
                      const std::string& designator, const std::optional<store::DueDelete>& due,
                      const IntoOptions& options, const std::string& what, IntoTally* tally) {
    *tally = IntoTally{};
    Progress progress("records");
    Held held{{}, &options, &progress};
    // Needs a designator that starts with a digit: "7" gives 7.
    held.upload.data_file = designator[0] - '0';
    held.upload.started = store::Now_Text();
    int ok = 0;
    bool interrupted = false;
    Clear_Last_Message();
    {
        InterruptScope scope;
        ok = VEK_Link_Upload_Records(Link(), designator.c_str(), &On_Record, &held);
        interrupted = Interrupt_Requested();
    }
    progress.End();
    held.upload.finished = store::Now_Text();
    tally->records = static_cast<long>(held.upload.records.size());
    if (ok != 1) {
        // On_Record sets stopped for a Ctrl-C as well, so the interrupt is tested first; stopped
        // without it can only mean the lease.
        const std::string reason = interrupted ? "interrupted"
                                   : held.stopped ? "the lease on the terminal was lost"
                                                  : Upload_Failure_Reason();
        Error_Say("vek: %s: %s; nothing stored, the terminal keeps its records\n", what.c_str(),
                     reason.c_str());
        return interrupted ? kInterruptedStatus : 1;
    }

    store::Stored stored;
    std::string error;
    // The earlier due delete goes along so that records committed by the run that left it can be
    // told from new ones.
    if (!store.Store_Upload(terminal, held.upload, due, options.delete_after, options.collector, options.lease_owner,
                            &stored, &error)) {
        Error_Say("vek: %s: %s; nothing stored, the terminal keeps its records\n", what.c_str(),
                     error.c_str());
        return 1;
    }
    tally->stored = static_cast<long>(stored.records);
    tally->already = static_cast<long>(stored.already);
    if (!options.delete_after || !stored.due) return 0;

    // Committed: now the terminal may drop exactly those records, and only
    // those (a record added since the upload keeps the file as it is).
    const int file = designator[0] - '0';
    const long now = Count_Now(session, file, what);
    if (now < 0) return 1;
    // With 120 records due and 121 counted, deleting would lose the new one. The file stays, the
    // due delete stays open, and the next run starts from there.
    if (now != stored.due->records) {
        Error_Say("vek: %s: data file %d now holds %ld records, %ld are stored: not deleted\n",
                     what.c_str(), file, now, stored.due->records);
        return 1;
    }
    if (!session.Online()) return 1;
    Clear_Last_Message();
    if (VEK_Link_Upload_Deletedata(Link(), designator.c_str()) != 1) return Fail("delete of data file " + designator);
    session.Offline();
    tally->deleted = true;
    // Settled only after the terminal has confirmed the delete. The other order could record a
    // file as emptied that still holds its records.
    if (!store.Settle(*stored.due, "done", &error)) {
        // The next run finds the file empty and settles it then.
        Error_Say("vek: %s: emptied, but %s\n", what.c_str(), error.c_str());
        return 1;
    }
    return 0;
}

int Collect_Into_Store(PortSession& session, store::Store& store, const store::Terminal& terminal,
                       const long counts[kDataFiles], const IntoOptions& options, int* files, long* records) {
    *files = 0;
    *records = 0;
    std::map<int, store::DueDelete> due;
    std::string error;
    // Fetched once before the loop, keyed by data file number, so each file can be matched with
    // what an earlier run left open.
    if (!store.Due_Deletes(terminal, &due, &error)) {
        Error_Say("vek: %s\n", error.c_str());
        return 1;
    }
    for (int i = 0; i < kDataFiles; ++i) {
        const auto it = due.find(i);
        const std::string designator(1, static_cast<char>('0' + i));
        const std::string what = "upload of data file " + designator;
        if (counts[i] <= 0) {
            // Emptied after its commit by a run that died before it could say so.
            if (it != due.end() && !Settle_Empty(store, it->second, what)) return 1;
            continue;
        }
        IntoTally tally;
        const int status = Upload_Into_Store(session, store, terminal, designator,
                                             it == due.end() ? std::nullopt : std::optional(it->second), options, what,
                                             &tally);
        // Ends at the first failure. Files done before it stay committed and stay counted in
        // *files and *records.
        if (status != 0) return status;
        ++*files;
        *records += tally.stored;
    }
    return 0;
}

}  // namespace vek::cli
