#pragma once

#include "Platform/Sim/Audio/AudioSignal.hpp"

#include <filesystem>

namespace velnor::demo {

// The two voices of the meeting, as the synthetic speech model knows them: a low one ("привет") for the
// microphone and a bright one ("пока") for the computer's sound, each a short phrase with pauses,
// looped by the simulated devices.
struct Voices {
    sim::AudioSignal microphone;
    sim::AudioSignal computer;
};

// Writes the voices as 48 kHz WAV files into `folder` (created) and returns them as device signals.
Voices writeVoices(const std::filesystem::path& folder);

// The dictated phrase: the low voice once between short pauses, written as dictation.wav into `folder`.
sim::AudioSignal writeDictationVoice(const std::filesystem::path& folder);

} // namespace velnor::demo
