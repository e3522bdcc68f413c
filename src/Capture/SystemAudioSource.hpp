#pragma once

#include "Platform/Audio/AudioStreamDescription.hpp"

#include <functional>
#include <optional>

namespace velnor {

class AudioBufferList;
struct AudioTimeStamp;

// A source of the computer's own sound, as the capture engine uses it.
class SystemAudioSource {
public:
    // 32-bit float samples in the delivery format and the time stamp of the I/O cycle that captured
    // them, on the source's audio thread, in order (held buffers may come late, with their own stamps).
    using SampleHandler = std::function<void(
        const AudioBufferList& buffers, const AudioStreamDescription& format, const AudioTimeStamp& time)>;

    virtual ~SystemAudioSource() = default;

    // The delivery format: none until a start succeeds.
    virtual std::optional<AudioStreamDescription> format() const = 0;
    virtual bool isRunning() const = 0;
    // The current run of digital silence has lasted 10 s or more.
    virtual bool looksLikePermissionDenied() const = 0;
    // A non-zero sample was seen since the start.
    virtual bool hasHeardSound() const = 0;
    virtual double secondsCaptured() const = 0;

    // Throws when capture cannot start.
    virtual void start(SampleHandler onSamples) = 0;
    virtual void stop() = 0;
    // The periodic check for silence after sound.
    virtual void checkSilenceAfterSound() {}
};

} // namespace velnor
