#include "upload_support.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli.h"
#include "progress_text.h"

namespace vek::cli {

Progress::Progress(const char* unit_name) : unit(unit_name), bar(::isatty(STDERR_FILENO) == 1 && !Tracing() && !Errors_Captured()) {}

bool Standard_Output_Is_Terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void Progress::End() {
    if (drawn) std::fputc('\n', stderr);
    drawn = false;
}

void VEK_CALL On_Progress(void* ctx, long done, long total) {
    auto* p = static_cast<Progress*>(ctx);
    p->done = done;
    p->total = total;
    if (!p->bar || total <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!p->started) {
        p->start = now;
        p->started = true;
    }
    // A redraw per record would swamp a slow terminal; the last one always shows.
    constexpr auto kRedraw = std::chrono::milliseconds(100);
    if (p->drawn && done < total && now - p->drawn_at < kRedraw) return;
    const double seconds = std::chrono::duration<double>(now - p->start).count();
    const std::string line = Progress_Text(p->label, done, total, p->unit, seconds);
    const std::size_t blank = p->width > line.size() ? p->width - line.size() : 0;
    std::fprintf(stderr, "\r%s%*s", line.c_str(), static_cast<int>(blank), "");
    std::fflush(stderr);
    p->drawn = true;
    p->drawn_at = now;
    p->width = line.size();
}

// After a failed upload the last error names the failing step. The settings
// read records -10 and shows its message although the upload goes on
// without it, so that code (or none) means the failing step recorded none:
// the terminal refused a command.
std::string Upload_Failure_Reason() {
    const std::string hang_up = Hang_Up_Reason();
    if (!hang_up.empty()) return hang_up;
    const int code = VEK_Link_Get_Last_Error(Link());
    std::string why = Last_Message();
    if (why.empty() || why == VEK_Error_Message(VEK_ERR_UPLOAD_SET)) {
        why = code != 0 ? VEK_Error_Message(code) : "";
    }
    if (code == 0 || code == VEK_ERR_UPLOAD_SET) return "refused by the terminal";
    return why + " (error " + std::to_string(code) + ")";
}

}  // namespace vek::cli
