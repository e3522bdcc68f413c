#pragma once

#include "Services/Notifications/NotificationPosting.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

// Keeps every banner it is asked for, in order, for the tests to read back.
class RecordingNotificationPosting final : public NotificationPosting {
public:
    struct Result {
        Uuid jobId;
        Date startedAt;
        RecordingSendOutcome outcome;
        friend bool operator==(const Result&, const Result&) = default;
    };
    struct TranscriptionFailure {
        Date startedAt;
        std::string reason;
        Uuid jobId;
        std::filesystem::path micURL;
        std::optional<std::filesystem::path> systemURL;
        double duration = 0;
        friend bool operator==(const TranscriptionFailure&, const TranscriptionFailure&) = default;
    };

    void notifyRecordingResult(const Uuid& jobId, Date startedAt,
                               const RecordingSendOutcome& outcome) override {
        results.push_back({jobId, startedAt, outcome});
    }
    void notifyTranscriptionFailed(Date startedAt, const std::string& reason, const Uuid& jobId,
                                   const std::filesystem::path& micURL,
                                   const std::optional<std::filesystem::path>& systemURL,
                                   double duration) override {
        transcriptionFailures.push_back({startedAt, reason, jobId, micURL, systemURL, duration});
    }
    void notifyQueueUnwritable(const std::string& reason) override { queueUnwritable.push_back(reason); }

    std::vector<Result> results;
    std::vector<TranscriptionFailure> transcriptionFailures;
    std::vector<std::string> queueUnwritable;
};

} // namespace velnor
