#pragma once

#include "Transcription/SpeechEngine.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// The speech library itself (sherpa-onnx's C interface). The library in the process must be the pinned
// release: our declarations of its structs match that release only, so another one is refused before
// any struct reaches it. A C++ exception that escapes the library becomes a TranscriptionError.
class SherpaOnnxEngine final : public SpeechEngine {
public:
    std::shared_ptr<const SpeechRecognizer> makeRecognizer(const RecognizerSettings& settings) override;
    std::unique_ptr<VoiceDetector> makeVoiceDetector(const VoiceDetectorSettings& settings) override;

    // None when `version` and `gitSha1` are the pinned ones; otherwise the user-facing reason.
    static std::optional<std::string> versionMismatch(std::string_view version, std::string_view gitSha1);
    // Throws TranscriptionError::transcriptionFailed when the loaded library is not the pinned one.
    static void checkLibrary();
};

} // namespace velnor
