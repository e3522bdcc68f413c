#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace velnor {
class BundleInfo;
}

namespace velnor::demo {

class DemoConsole;

struct DemoOptions {
    // The simulated Mac's home, the voices, the pictures and the server's copy of the transcript.
    std::filesystem::path output;
    // Real time for a person to watch; otherwise simulated time runs as fast as the work allows.
    bool realTime = true;
    // Pictures of the menu-bar icon and menu at each stage, when Qt can draw (a display or offscreen).
    bool pictures = true;
    // The speech model's folder, copied into the simulated bundle; the one the build generates unless given.
    std::filesystem::path model;
};

// Empties `output` when an earlier run made it (refusing a non-empty folder that is not the demo's) and
// makes its home and temporary folders.
void prepareOutput(const std::filesystem::path& output);

// Plays one scenario in a freshly prepared output folder with the system log captured: `play` runs it
// and answers with what went wrong (empty: nothing). Whether it succeeded; `finished` ends the story of
// a success.
bool runDemo(const DemoOptions& options, std::ostream& out, bool terminal, std::string_view finished,
             const std::function<std::string(DemoConsole&)>& play);

// Puts the speech model from `model` and the model probe into the bundle, where the application looks
// for them; throws with what to do when the model is not there.
void installSpeechModel(const BundleInfo& bundle, const std::filesystem::path& model);

// Plays the meeting scenario end to end and tells `out` what happens; whether the server received the
// transcript with both voices' words.
bool runMeetingDemo(const DemoOptions& options, std::ostream& out, bool terminal);

// Dictates into a text editor's focused field: the dictation key held while the microphone speaks, the
// release, recognition and insertion; whether the field ends up holding the recognised text.
bool runDictationDemo(const DemoOptions& options, std::ostream& out, bool terminal);

} // namespace velnor::demo
