#pragma once

// The recogniser's test signals played by the simulated audio devices.

#include "Platform/Sim/Audio/AudioSignal.hpp"
#include "Transcription/SpeechTestSupport.hpp"

namespace velnor::speechtest {

// `at16k` written as a 48 kHz WAV `file` (the simulated devices play at 48 kHz and take a file's samples
// as they are), as a device signal.
inline sim::AudioSignal deviceSignal(const std::filesystem::path& file, const Samples& at16k) {
    constexpr int factor = 48000 / rate;
    Samples out(at16k.size() * factor);
    for (std::size_t i = 0; i < at16k.size(); ++i) {
        const float next = i + 1 < at16k.size() ? at16k[i + 1] : at16k[i];
        for (int k = 0; k < factor; ++k)
            out[i * factor + k] = at16k[i] + (next - at16k[i]) * float(k) / float(factor);
    }
    writeWav(file, out, 48000, 1);
    return sim::AudioSignal::file(file);
}

} // namespace velnor::speechtest
