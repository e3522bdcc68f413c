#pragma once

#include "Platform/Audio/SystemSoundOutput.hpp"
#include "Support/SystemLog.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velnor {

class PulseConnection;
class SerialQueue;

// The system's named sounds over a PulseAudio server: each name is a file of the freedesktop sound theme,
// decoded with libsndfile and played on a playback stream to the default sink, on a queue of its own so
// the caller never waits. With no server, or no file for a name, nothing plays and that is logged once.
class PulseSoundOutput final : public SystemSoundOutput {
public:
    static constexpr const char* kThemeFolder = "/usr/share/sounds/freedesktop/stereo";

    explicit PulseSoundOutput(PulseConnection& connection, std::filesystem::path themeFolder = kThemeFolder);
    // Lets a sound being played finish.
    ~PulseSoundOutput() override;
    PulseSoundOutput(const PulseSoundOutput&) = delete;
    PulseSoundOutput& operator=(const PulseSoundOutput&) = delete;

    void play(std::string_view name) override;

    // The theme's file name for a system sound ("Glass": "complete.oga"); none for a name it lacks.
    static std::optional<std::string> themeFile(std::string_view name);

private:
    void playNow(const std::string& name);
    void tellOnce(std::atomic<bool>& told, std::string_view what, const std::string& name);

    PulseConnection& connection_;
    std::filesystem::path folder_;
    SystemLog log_{"com.velnor.app", "Sound"};
    std::atomic<bool> toldNoServer_{false};
    std::atomic<bool> toldNoFile_{false};
    std::unique_ptr<SerialQueue> queue_;
};

} // namespace velnor
