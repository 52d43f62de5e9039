// The steps of an upload, one exported call each: open the upload of a data
// file, fetch fields, repeat the last one, pause, continue, finish, break off;
// and deleting a data file. Owns the first-field and pause flags.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vek {

// The documented caller area of Get_Field and Upload_Resend: 256 bytes take
// any field with its terminating zero. Nothing beyond it is ever written.
inline constexpr std::size_t kFieldArea = 256;

// Whether the first character of file names a data file: only '0' to '8'
// do; anything else would reach the terminal as a different command ("CE"
// alone), so it is refused with nothing sent.
bool Is_Data_File(const char* file);

// Command frame "CU" + the first character of file (none for an empty text).
// Sets the first-field flag when acknowledged.
int Upload(const char* file);

// ENQ for the first field after Upload, ACK (for the previous block)
// otherwise; then one counted block into field (at most min(cap, 256) bytes
// written), then ENQ while paused. A wrong checksum records -9, silently.
int Get_Field(std::uint8_t* field, std::size_t cap = kFieldArea);

// NAK, ENQ, then the block again. No flag changes, no ENQ for the pause flag,
// no error code of its own (silence still records -4).
int Upload_Resend(std::uint8_t* field, std::size_t cap = kFieldArea);

int Upload_Pause();      // ENQ, pause flag set; always 1
int Upload_Continue();   // pause flag cleared, nothing sent; always 1
int Upload_Terminate();  // ESC, one byte of any value awaited; pause flag cleared

// The longest an upload waits for the terminal's silence at its end (a
// finished upload's, or the line after one broken off), whatever the wait
// time: with no limit (a wait time of 0, or a port never brought online) an
// upload could otherwise hang there.
inline constexpr std::uint32_t kFinishWaitBound = 1000;

// Final ACK, then the terminal's silence is the success (recording the -4 of
// that silence). When the port's read time-outs have no limit the wait is
// kFinishWaitBound, so a finished upload can never hang; the port's own
// time-outs are put back after.
int Upload_Finish();

// Command frame "CE" + the first character of file.
int Upload_Deletedata(const char* file);

int First_Field_Flag();
int Pause_Flag();

}  // namespace vek
