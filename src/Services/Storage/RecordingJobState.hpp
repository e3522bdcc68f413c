#pragma once

#include "Support/Clock.hpp"
#include "Support/Json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velnor {

class FileSystem;

// The per-recording job state beside its audio (base name + ".job.json"): how often housekeeping
// retried the recording, why the last attempt failed and whether one is under way. The pipeline,
// the delivery queues and housekeeping all read it; only the orphan sweep counts attempts.
struct RecordingJobState {
    std::int64_t attempts = 0;
    std::optional<std::string> lastFailure;
    std::optional<Date> lastAttemptAt;
    bool inFlight = false;
    bool gaveUpNotified = false;

    friend bool operator==(const RecordingJobState&, const RecordingJobState&) = default;

    // {"attempts","gaveUpNotified","inFlight","lastAttemptAt","lastFailure"}; absent optionals left out,
    // the time as an internet date-time in UTC with whole seconds ("2025-03-04T09:15:00Z").
    Json toJson() const;
    // Throws DecodingError for a missing required key, a wrong type, or a time in any other form.
    static RecordingJobState fromJson(const Json& value);

    // The state file of the recording that `audio` (any of its files) belongs to.
    static std::filesystem::path url(const std::filesystem::path& audio);
    // The state a job file holds; none when it cannot be read or decoded.
    static std::optional<RecordingJobState> read(const std::filesystem::path& jobFile,
                                                 FileSystem& fileSystem);
    // A fresh state when the file is missing or cannot be read or decoded; never fails.
    static RecordingJobState load(const std::filesystem::path& audio, FileSystem& fileSystem);
    // Writes the file whole (pretty-printed, keys sorted) by atomic rename, creating it when absent; a
    // failure is not reported and leaves the old file as it was.
    void save(const std::filesystem::path& audio, FileSystem& fileSystem) const;
    // Removes the state file; a failure, absence included, is ignored.
    static void clear(const std::filesystem::path& audio, FileSystem& fileSystem);

    // Housekeeping starts an attempt: one attempt more, in flight since `now`.
    static void beginAttempt(const std::filesystem::path& audio, Date now, FileSystem& fileSystem);
    // Ends an attempt: not in flight, and the failure noted when given. Saved when a failure is given
    // or the file exists already, so an attempt without a failure never creates the file.
    static void finishAttempt(const std::filesystem::path& audio, const std::optional<std::string>& failure,
                              FileSystem& fileSystem);
    // Gives back an attempt that was in flight (attempts at least 1): one attempt fewer, not in flight.
    // Any other state is left as it is.
    static void refundAttempt(const std::filesystem::path& audio, FileSystem& fileSystem);
    // At least 3 attempts (a higher count kept), the failure, not in flight, the give-up announced;
    // creates the file.
    static void markGivenUp(const std::filesystem::path& audio, const std::string& failure,
                            FileSystem& fileSystem);
    // The user has been told that the recording is given up on.
    static void markGaveUpNotified(const std::filesystem::path& audio, FileSystem& fileSystem);
};

} // namespace velnor
