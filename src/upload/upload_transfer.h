// The one-call upload of a whole data file: online, status, every field of
// every record with its resends, finish, offline. What becomes of the fields
// is a sink's business: a PC text file (Upload_File) or the host's record
// handler (Upload_Records).
#pragma once
#include <cstddef>
#include <cstdint>

#include "terminal/file_table.h"

namespace vek {

// A field refused for its checksum is asked again this many times.
inline constexpr int kFieldResends = 3;

// The receiving end of an upload. Each step that returns false stops the
// upload there as an incomplete one (ESC sent, result 0).
class UploadSink {
public:
    UploadSink() = default;
    UploadSink(const UploadSink&) = delete;
    UploadSink& operator=(const UploadSink&) = delete;
    virtual ~UploadSink() = default;

    // After the handshake, before the status read.
    virtual void Before_Status() {}
    // After the status read, with the counts of the file to upload. False:
    // the upload does not begin, the result is 0 and the terminal is left
    // online (the sink records why).
    virtual bool Begin(const FileEntry& entry) = 0;
    // The leading field's text (its bytes up to the first zero byte).
    virtual bool Leading_Field(const std::uint8_t* text, std::size_t n) = 0;
    // Field f (1 to fields) of the record in progress.
    virtual bool Field(int f, int fields, const std::uint8_t* text, std::size_t n) = 0;
    // Record r (1 to records) has all its fields (also when there are none).
    virtual bool Record_End(long r, long records) = 0;
    // The transfer is over (complete or not), before the terminal is taken
    // offline: the sink lets go of what it holds.
    virtual void End() {}
};

// 1 only for a complete upload (which leaves the -4 of the final silence);
// 0 when: the designator is not '0'-'8' (nothing sent, no code); the terminal
// does not come online; the status read fails (ESC sent); the sink does not
// begin (terminal left online); the upload is refused, a field fails or the
// sink stops it (ESC sent, the terminal's answer to it drained; the code of
// the failed step kept: -4, -9, or none of its own for a sink's stop).
// Progress is reported after each record the sink took.
int Run_Upload(const char* file, UploadSink& sink);

}  // namespace vek
