/*
 * Builds the text of a progress line from counts and elapsed seconds, keeping no state and
 * printing nothing itself. The bar, the percentage and the time left use the done count limited to
 * 0..total, while the printed count and the rate use it as given.
 */
#include "progress_text.h"

#include <cstdio>

namespace vek::cli {
namespace {

std::string Duration(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    }
    return text;
}

}  // namespace

std::string Progress_Text(const std::string& label, long done, long total, const char* unit, double seconds) {
    constexpr int kWidth = 30;
    const long clamped = total <= 0 ? 0 : done < 0 ? 0 : done > total ? total : done;
    const long percent = total > 0 ? clamped * 100 / total : 0;
    // Integer division rounds down: 120 of 1000 fills 3 of the 30 places, and the bar is full only
    // when clamped reaches total.
    const auto filled = static_cast<std::size_t>(total > 0 ? clamped * kWidth / total : 0);
    std::string bar(filled, '#');
    bar.append(kWidth - filled, '-');
    char head[160];
    std::snprintf(head, sizeof head, "[%s] %ld/%ld %s %3ld%%", bar.c_str(), done, total, unit, percent);
    std::string line = label.empty() ? head : label + " " + head;
    if (seconds >= 1.0 && done > 0) {
        const double rate = static_cast<double>(done) / seconds;
        char tail[96];
        std::snprintf(tail, sizeof tail, "  %.1f %s/s", rate, unit);
        line += tail;
        if (clamped < total) line += "  " + Duration(static_cast<double>(total - clamped) / rate) + " left";
    }
    return line;
}

}  // namespace vek::cli
