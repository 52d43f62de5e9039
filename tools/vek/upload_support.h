// What the commands that upload share: the progress bar of the transfers and
// the reason of a failed upload.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>

#include "vek/vek.h"

namespace vek::cli {

// A progress bar on stderr: done/total, percent, rate and time left. Drawn
// only when stderr is a terminal and no --trace lines go there (made after
// the PortSession, which knows), and redrawn at most 10 times a second; the
// last (done, total) is kept either way.
struct Progress {
    explicit Progress(const char* unit_name);
    const char* unit;  // "records", "blocks"
    std::string label;  // drawn before the bar, may be empty
    bool bar = false;
    long done = 0;
    long total = 0;
    // Ends the bar's line when one was drawn.
    void End();

    // Drawing state.
    std::chrono::steady_clock::time_point start{};
    std::chrono::steady_clock::time_point drawn_at{};
    bool started = false;
    bool drawn = false;
    std::size_t width = 0;  // of the line last drawn, to blank what is left of it
};
void VEK_CALL On_Progress(void* ctx, long done, long total);
bool Standard_Output_Is_Terminal();

// Why the last upload failed, from the library's last error ("Read Time
// Out (error -4)", "refused by the terminal").
std::string Upload_Failure_Reason();

}  // namespace vek::cli
