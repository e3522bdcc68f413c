#pragma once

// The library's configuration structs filled from our settings, zeroed first so that every field we do
// not name keeps the library's default. Each holds the strings its pointers refer to, so it stays
// where it was built.

#include "Transcription/SherpaOnnxApi.hpp"
#include "Transcription/SpeechEngine.hpp"

#include <string>

namespace velnor::sherpa {

class RecognizerConfig {
public:
    explicit RecognizerConfig(const RecognizerSettings& settings);
    RecognizerConfig(const RecognizerConfig&) = delete;
    RecognizerConfig& operator=(const RecognizerConfig&) = delete;

    const SherpaOnnxOfflineRecognizerConfig* get() const { return &config_; }

private:
    std::string encoder_, decoder_, joiner_, tokens_, modelType_, provider_, decodingMethod_;
    SherpaOnnxOfflineRecognizerConfig config_{};
};

class VoiceDetectorConfig {
public:
    explicit VoiceDetectorConfig(const VoiceDetectorSettings& settings);
    VoiceDetectorConfig(const VoiceDetectorConfig&) = delete;
    VoiceDetectorConfig& operator=(const VoiceDetectorConfig&) = delete;

    const SherpaOnnxVadModelConfig* get() const { return &config_; }

private:
    std::string model_, provider_;
    SherpaOnnxVadModelConfig config_{};
};

} // namespace velnor::sherpa
