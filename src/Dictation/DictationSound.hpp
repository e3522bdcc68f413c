#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace velnor {

class SystemSoundOutput;

// The system sounds dictation plays; the text is the sound's name.
enum class DictationSound { pop, morse, glass, basso, tink };

// "Pop", "Morse", "Glass", "Basso", "Tink".
std::string_view toString(DictationSound sound);

// Plays dictation's sounds on the caller's thread, or nothing at all while silent (under tests).
class DictationSoundPlayer {
public:
    DictationSoundPlayer(bool silent, std::function<void(DictationSound)> output)
        : silent_(silent)
        , output_(std::move(output)) {}
    // Plays on the system's sound output; silent when `silent`.
    static DictationSoundPlayer system(SystemSoundOutput& output, bool silent);

    bool silent() const { return silent_; }
    void play(DictationSound sound) const;

private:
    bool silent_;
    std::function<void(DictationSound)> output_;
};

// One failure sound per key press: take() answers true once until the next newPress(). Any thread.
class PressFailureCue {
public:
    void newPress();
    bool take();

private:
    std::mutex lock_;
    bool played_ = false;
};

} // namespace velnor
