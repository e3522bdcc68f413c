#pragma once

#include "Support/Clock.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

class SystemFolders;

// The marker of a running session: "session.json" in the application's data folder describes this
// process while it runs and is deleted by a clean termination, so a file found at launch means the
// previous run ended without one (a crash, a kill, a power loss). Every operation holds the marker's
// own lock; every file failure is silent.
class SessionMarker {
public:
    static constexpr std::string_view testSessionFolderName = "velnor-tests-session";
    static constexpr std::string_view fileName = "session.json";

    // The record of one run.
    struct Session {
        std::string version;
        std::string build;
        Date startedAt;
        std::int32_t pid = 0;
        bool recording = false;

        friend bool operator==(const Session&, const Session&) = default;

        // Compact JSON with the five keys; the date whole-second UTC with "Z".
        std::string toJsonText() const;
        // None unless the text is a JSON object with all five keys of the right types and the date in
        // exactly that form. Unknown keys are ignored.
        static std::optional<Session> fromJsonText(std::string_view text);
    };

    // The application's data folder, not created: the user's Application Support folder (the private
    // temporary folder when there is none) plus `dataFolderName`. In a test host it is
    // "velnor-tests-session" in the folder of this run (`runComponent`) inside the user's private
    // temporary folder, so runs never share files. Never fails.
    static std::filesystem::path standardDirectory(const SystemFolders& folders, bool runningTests,
                                                   std::string_view dataFolderName,
                                                   std::string_view runComponent);

    // Creates `directory` (a failure is ignored); the marker is `directory`/"session.json".
    explicit SessionMarker(const std::filesystem::path& directory);
    SessionMarker(const SessionMarker&) = delete;
    SessionMarker& operator=(const SessionMarker&) = delete;

    const std::filesystem::path& fileURL() const { return fileURL_; }

    // Reads the record the previous run left (none when absent or unreadable), then writes this run's
    // record, not recording. Answers the previous record.
    std::optional<Session> begin(const std::string& version, const std::string& build, Date now,
                                 std::int32_t pid);
    // Rewrites the record when the flag changes while running; otherwise writes nothing.
    void setRecording(bool recording);
    // Forgets this run and deletes the file.
    void endCleanly();
    // This run's record as last written; none before begin and after endCleanly.
    std::optional<Session> session() const;

private:
    std::filesystem::path fileURL_;
    mutable std::mutex lock_;
    std::optional<Session> session_;
};

} // namespace velnor
