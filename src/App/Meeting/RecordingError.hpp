#pragma once

#include "Support/Error.hpp"

namespace velnor {

// Why a recording was refused before the capture began. The description is the text of the alert.
class RecordingError : public Error {
public:
    enum class Kind { modelMissing, microphoneDenied, systemAudioDenied };

    static RecordingError modelMissing() { return RecordingError(Kind::modelMissing); }
    static RecordingError microphoneDenied() { return RecordingError(Kind::microphoneDenied); }
    static RecordingError systemAudioDenied() { return RecordingError(Kind::systemAudioDenied); }

    Kind kind() const noexcept { return kind_; }

    static const char* describe(Kind kind);

private:
    explicit RecordingError(Kind kind);
    Kind kind_;
};

} // namespace velnor
