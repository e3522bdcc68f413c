#pragma once

#include "Support/Clock.hpp"
#include "Support/Uuid.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// The banners the rest of the application posts. NotificationManager implements them (wording,
// throttling, quiet periods, the notification centre); callers see only this interface, so their tests
// record the calls. Every call is made on the main thread and never fails.
class NotificationPosting {
public:
    // What the delivery-result banner of one recording says.
    struct RecordingSendOutcome {
        enum class Kind {
            sent,           // delivered to the server
            queuedForRetry, // not sent now; sent again when the connection is back
            notDelivered,   // given up; `reason` is shown
        };
        Kind kind = Kind::sent;
        std::string reason;

        static RecordingSendOutcome sent() { return {Kind::sent, {}}; }
        static RecordingSendOutcome queuedForRetry() { return {Kind::queuedForRetry, {}}; }
        static RecordingSendOutcome notDelivered(std::string reason) {
            return {Kind::notDelivered, std::move(reason)};
        }
        friend bool operator==(const RecordingSendOutcome&, const RecordingSendOutcome&) = default;
    };

    // The title of the not-delivered banner.
    static constexpr std::string_view notDeliveredTitle = "Velnor — запись не доставлена";

    virtual ~NotificationPosting() = default;

    // The delivery result of the recording started at `startedAt`; replaces the job's earlier result.
    virtual void notifyRecordingResult(const Uuid& jobId, Date startedAt,
                                       const RecordingSendOutcome& outcome) = 0;

    // The recording was not transcribed; the banner's retry action carries the job and its tracks.
    virtual void notifyTranscriptionFailed(Date startedAt, const std::string& reason, const Uuid& jobId,
                                           const std::filesystem::path& micURL,
                                           const std::optional<std::filesystem::path>& systemURL,
                                           double duration) = 0;

    // The send queue file cannot be saved; the recording stays on disk and is sent later.
    virtual void notifyQueueUnwritable(const std::string& reason) = 0;
};

} // namespace velnor
