#pragma once

#include "Platform/AudioProcessListProviding.hpp"
#include "Support/Clock.hpp"

#include <chrono>

namespace velnor {

class PulseConnection;

// The processes that record from the sound server: one entry per recording stream (a source output),
// with the process that opened it (application.process.id), the bundle identifier of a known meeting
// application or browser by its executable (application.process.binary, through LinuxAppIdentity),
// and whether it is capturing now (a corked stream is paused). This process's own streams are left
// out. Empty when the server is away or does not answer within the time-out.
class PulseAudioProcessList final : public AudioProcessListProviding {
public:
    // `ownPid`: whose streams are left out; this process's unless a test names another.
    explicit PulseAudioProcessList(PulseConnection& connection, std::int32_t ownPid = 0,
                                   Duration timeout = std::chrono::seconds(1));

    std::vector<AudioProcessInfo> processes() override;

private:
    PulseConnection& connection_;
    std::int32_t ownPid_;
    Duration timeout_;
};

} // namespace velnor
