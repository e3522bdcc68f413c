#pragma once

#include "Platform/PowerAssertions.hpp"
#include "Support/SystemLog.hpp"

#include <map>
#include <string>
#include <string_view>

namespace velnor {

// Keeps the machine awake for as long as a purpose needs it: one power assertion per key, so that the
// recording and the processing hold and release theirs without touching each other's. A refused
// assertion is logged and forgotten; the next hold under its key asks again. Main queue only.
class SleepBlocker {
public:
    static constexpr std::string_view recordingKey = "recording";
    static constexpr std::string_view recordingReason = "Velnor: recording in progress";
    static constexpr std::string_view processingKey = "processing";
    static constexpr std::string_view processingReason = "Velnor: processing recording";

    // `assertions` must outlive the blocker.
    explicit SleepBlocker(PowerAssertions& assertions,
                          SystemLog logger = SystemLog("com.velnor.app", "SleepBlocker"));
    // Gives back whatever is still held.
    ~SleepBlocker();
    SleepBlocker(const SleepBlocker&) = delete;
    SleepBlocker& operator=(const SleepBlocker&) = delete;

    // The process's blocker, as the composition root installed it (SharedInstance).
    static SleepBlocker& shared();

    // Takes an assertion under `key` unless one is held under it (the first reason stays).
    void hold(std::string_view key, std::string_view reason);
    // Gives back the assertion held under `key`, if any.
    void release(std::string_view key);
    bool isHeld(std::string_view key) const;

private:
    PowerAssertions& assertions_;
    SystemLog logger_;
    std::map<std::string, PowerAssertions::AssertionID, std::less<>> held_;
};

} // namespace velnor
