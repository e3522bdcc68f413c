#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace velnor::demo {

// The demo's lines for a person: one line per event, stamped with the simulated seconds, and a
// progress bar that redraws itself on a terminal and prints every quarter otherwise.
class DemoConsole {
public:
    DemoConsole(std::ostream& out, bool terminal);

    void line(double seconds, std::string_view text);
    void progress(double seconds, std::string_view label, double fraction);
    // Plain text, after the scenario.
    void text(std::string_view text);

private:
    void endProgress();

    std::ostream& out_;
    bool terminal_;
    bool progressOpen_ = false;
    int lastQuarter_ = -1;
};

std::string progressBar(double fraction, int width = 30);

} // namespace velnor::demo
