#pragma once

#include "Support/Error.hpp"

#include <string>
#include <string_view>

namespace velnor {

// The one error type of audio capture, with the texts the user is shown. It sits with the platform's
// audio types because the system implementations of the capture interfaces raise it too.
class CaptureEngineError : public Error {
public:
    enum class Kind {
        microphoneUnavailable,  // carries a text
        systemAudioUnavailable, // carries a text
        captureLost,            // carries a text
        alreadyRecording,
        notRecording,
        missingFileURLs,
        microphoneDenied,
    };

    static CaptureEngineError microphoneUnavailable(std::string text) {
        return {Kind::microphoneUnavailable, std::move(text)};
    }
    static CaptureEngineError systemAudioUnavailable(std::string text) {
        return {Kind::systemAudioUnavailable, std::move(text)};
    }
    static CaptureEngineError captureLost(std::string text) { return {Kind::captureLost, std::move(text)}; }
    static CaptureEngineError alreadyRecording() { return {Kind::alreadyRecording, {}}; }
    static CaptureEngineError notRecording() { return {Kind::notRecording, {}}; }
    static CaptureEngineError missingFileURLs() { return {Kind::missingFileURLs, {}}; }
    static CaptureEngineError microphoneDenied() { return {Kind::microphoneDenied, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The carried text; empty for the kinds that carry none.
    const std::string& text() const noexcept { return text_; }
    const std::string& errorDescription() const noexcept { return description(); }

    static std::string describe(Kind kind, std::string_view text);

private:
    CaptureEngineError(Kind kind, std::string text);

    Kind kind_;
    std::string text_;
};

} // namespace velnor
