/*
 * Builds the spoken test signals from silences and synthetic voices, and saves each as a WAV file
 * on the way.
 */
#include "DemoVoices.hpp"

#include "Transcription/SpeechDeviceSignal.hpp"

namespace velnor::demo {

Voices writeVoices(const std::filesystem::path& folder) {
    using namespace speechtest;
    std::filesystem::create_directories(folder);
    // Both last 4 s, so looping keeps their offset: low voice 0.5–2.5 s, bright voice 1.5–3.5 s,
    // overlapping for one second.
    return Voices{
        .microphone =
            deviceSignal(folder / "microphone.wav", joined({silence(0.5), lowVoice(2.0), silence(1.5)})),
        .computer =
            deviceSignal(folder / "meeting.wav", joined({silence(1.5), brightVoice(2.0), silence(0.5)})),
    };
}

sim::AudioSignal writeDictationVoice(const std::filesystem::path& folder) {
    using namespace speechtest;
    std::filesystem::create_directories(folder);
    return deviceSignal(folder / "dictation.wav", joined({silence(0.3), lowVoice(1.8), silence(1.2)}));
}

} // namespace velnor::demo
