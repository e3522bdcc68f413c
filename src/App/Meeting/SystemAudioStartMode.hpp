#pragma once

namespace velnor {

// How a recording starts.
enum class SystemAudioStartMode {
    // Check the system-audio permission first and record the system's sound as the second track:
    // every automatic and menu start.
    withSystemAudio,
    // No check; the microphone alone, after the user chose so in the system-audio alert.
    microphoneOnly,
};

} // namespace velnor
