/*
 * Writes time-stamped event lines, plain text and progress bars to one stream. A bar stays open
 * between calls. Event lines and plain text close it before they print, which keeps them off the
 * row a terminal bar is redrawn on.
 */
#include "DemoConsole.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace velnor::demo {

namespace {
std::string stamp(double seconds) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "[%5.1f s] ", seconds);
    return buffer;
}
} // namespace

std::string progressBar(double fraction, int width) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    // Adding 0.5 rounds to the nearest cell: 0.5 of width 30 gives 15 filled cells.
    const int filled = static_cast<int>(fraction * width + 0.5);
    std::string bar = "[";
    for (int i = 0; i < width; ++i)
        bar += i < filled ? "#" : "-";
    char percent[8];
    std::snprintf(percent, sizeof percent, "] %3d%%", static_cast<int>(fraction * 100 + 0.5));
    return bar + percent;
}

DemoConsole::DemoConsole(std::ostream& out, bool terminal)
    : out_(out)
    , terminal_(terminal) {}

void DemoConsole::endProgress() {
    if (progressOpen_ && terminal_)
        out_ << '\n';
    progressOpen_ = false;
    // Forgetting the quarter lets the next bar print its first line even if it starts in the same
    // quarter.
    lastQuarter_ = -1;
}

void DemoConsole::line(double seconds, std::string_view text) {
    endProgress();
    out_ << stamp(seconds) << text << std::endl;
}

void DemoConsole::progress(double seconds, std::string_view label, double fraction) {
    const std::string shown = stamp(seconds) + std::string(label) + " " + progressBar(fraction);
    if (terminal_) {
        out_ << '\r' << shown << std::flush;
        progressOpen_ = true;
        return;
    }
    // Truncates: 0.6 becomes quarter 2, and 4 is reached only at 1.0.
    const int quarter = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 4);
    if (quarter != lastQuarter_) {
        out_ << shown << std::endl;
        lastQuarter_ = quarter;
    }
    progressOpen_ = true;
}

void DemoConsole::text(std::string_view text) {
    endProgress();
    out_ << text << std::endl;
}

} // namespace velnor::demo
