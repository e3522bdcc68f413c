/*
 * Maps dictation sounds to system sound names, plays them through a stored callback unless silent,
 * and limits the failure cue with a locked flag that take() sets and newPress() clears.
 */
#include "Dictation/DictationSound.hpp"

#include "Platform/Audio/SystemSoundOutput.hpp"

namespace velnor {

std::string_view toString(DictationSound sound) {
    switch (sound) {
    case DictationSound::pop:
        return "Pop";
    case DictationSound::morse:
        return "Morse";
    case DictationSound::glass:
        return "Glass";
    case DictationSound::basso:
        return "Basso";
    case DictationSound::tink:
        break;
    }
    return "Tink";
}

// The callback keeps a reference to output, which must outlive the player and its copies.
DictationSoundPlayer DictationSoundPlayer::system(SystemSoundOutput& output, bool silent) {
    return DictationSoundPlayer(silent, [&output](DictationSound sound) { output.play(toString(sound)); });
}

void DictationSoundPlayer::play(DictationSound sound) const {
    if (!silent_ && output_)
        output_(sound);
}

void PressFailureCue::newPress() {
    std::lock_guard lock(lock_);
    played_ = false;
}

bool PressFailureCue::take() {
    std::lock_guard lock(lock_);
    if (played_)
        return false;
    played_ = true;
    return true;
}

} // namespace velnor
