// The task download: the section transfers that move one part of an open
// task file each, the steps of a download the host drives itself, the
// one-call download and the free task download.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vek {

// Section transfers, in the order the file holds the parts. Each reads from
// where the previous one left the task stream; 0 with nothing sent while no
// task stream is open. A section whose file ends before its header or its
// counted lines fails (0) before anything of it is sent.
int Download_Barcode();
int Download_Dataform();
int Download_Variable();
int Download_Constant();
int Download_Procedure();
int Download_Table();

// Closes a task stream still open, then opens path and tests its first
// line. 0 with -20 when the name part is too long, the file cannot be opened
// or does not begin with "###TASKFILE"; no stream is held then.
int Download_Openfile(const char* path);
// 0 when an exchange failed, 2 when the terminal holds records, 1 when empty.
int Download_Checkdata();
// "CK0" to "CK8", all nine; 0 when any of them failed.
int Download_Deletedata();
int Download_Finish();

int Download_File(const char* path);
int Download_Freetask(const char* path);

// ---- Within download/ ----

// One block more for the progress of a one-call transfer (nothing while
// none runs).
void Count_Task_Block();
// A stop the host asked for (VEK_Download_Stop) since the one-call transfer
// began; false while none runs, so that the host's own steps never meet a
// request left over from one.
bool Stop_Requested();

// Marks a one-call transfer running while it lives; forgets the stop
// requests made before it began and when it ends.
class OneCallScope {
public:
    OneCallScope();
    ~OneCallScope();
    OneCallScope(const OneCallScope&) = delete;
    OneCallScope& operator=(const OneCallScope&) = delete;
};

// Send_Block_Retry, counted when acknowledged; nothing sent and false once a
// stop was asked for.
bool Send_Task_Block(const std::uint8_t* bytes, std::size_t n);

// The offline byte that ends a one-call transfer, returning result; after a
// failure the failed step's code stays (an ESC on a line that went away
// must not replace it).
int Offline_After(int result);

// Reports progress over total blocks while it lives.
class ProgressScope {
public:
    explicit ProgressScope(long total);
    ~ProgressScope();
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;
};

}  // namespace vek
