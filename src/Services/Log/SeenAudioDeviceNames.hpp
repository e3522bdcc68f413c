#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// The names of every audio device ever seen on this computer, so reports can hide them after the
// device is gone (a headset is often named after its owner). Kept in "seen-audio-devices.json" in the
// data folder: a compact JSON array of trimmed, non-empty names, oldest first, at most 200, each once.
// Every call may come from any thread; one lock serialises the file's read-modify-write within the
// process. Nothing is thrown or logged: an unreadable file counts as empty, a failed write keeps the
// old file.
class SeenAudioDeviceNames final {
public:
    static constexpr std::string_view fileName = "seen-audio-devices.json";
    static constexpr std::size_t maxNames = 200;

    // Keeps the file in `directory`, created here with its missing parents (a failure is ignored; the
    // file operations then fail quietly).
    explicit SeenAudioDeviceNames(const std::filesystem::path& directory);
    SeenAudioDeviceNames(const SeenAudioDeviceNames&) = delete;
    SeenAudioDeviceNames& operator=(const SeenAudioDeviceNames&) = delete;

    // The process's store (in the data folder), as the composition root installed it (SharedInstance).
    static SeenAudioDeviceNames& shared();

    // Adds the names not stored yet: trimmed, empty ones dropped, the new ones of one call sorted by
    // code point and appended; the oldest are dropped beyond 200. The file is rewritten (atomically)
    // only when a name is new.
    void record(const std::vector<std::string>& names);
    // The stored names in file order; empty when the file is missing or unreadable.
    std::vector<std::string> all() const;

    const std::filesystem::path& url() const { return url_; }

private:
    std::vector<std::string> load() const;

    std::filesystem::path url_;
    mutable std::mutex lock_;
};

} // namespace velnor
