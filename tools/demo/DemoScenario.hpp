#pragma once

#include <filesystem>
#include <iosfwd>

namespace velnor::demo {

struct DemoOptions {
    // The simulated Mac's home, the voices, the pictures and the server's copy of the transcript.
    std::filesystem::path output;
    // Real time for a person to watch; otherwise simulated time runs as fast as the work allows.
    bool realTime = true;
    // Pictures of the menu-bar icon and menu at each stage, when Qt can draw (a display or offscreen).
    bool pictures = true;
};

// Plays the meeting scenario end to end and tells `out` what happens; whether the server received the
// transcript with both voices' words.
bool runMeetingDemo(const DemoOptions& options, std::ostream& out, bool terminal);

} // namespace velnor::demo
