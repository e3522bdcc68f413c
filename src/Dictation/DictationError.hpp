#pragma once

#include "Support/Error.hpp"

#include <cstdint>
#include <exception>
#include <string>

namespace velnor {

// The failures of dictation, with the texts the user is shown.
class DictationError : public Error {
public:
    enum class Kind {
        engineStartFailed,
        alreadyRecording,
        noInputDevice,
        modelNotReady,
        microphoneDenied,
        accessibilityDenied,
        disarmed,
    };

    // The underlying error's domain and code; only the code is shown.
    static DictationError engineStartFailed(std::string domain, std::int64_t code);
    static DictationError of(Kind kind);
    // A DictationError unchanged; any other error as engineStartFailed with its domain and code.
    static DictationError wrapping(const std::exception_ptr& error);

    Kind kind() const noexcept { return kind_; }
    const std::string& errorDescription() const noexcept { return description(); }

private:
    DictationError(Kind kind, std::string description, std::int64_t code);

    Kind kind_;
};

} // namespace velnor
