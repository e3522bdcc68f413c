#pragma once

#include "Services/Notifications/DictationNotice.hpp"
#include "Support/Clock.hpp"
#include "Support/Uuid.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// The banners the rest of the application posts. NotificationManager implements them (wording,
// throttling, quiet periods, the notification centre); callers see only this interface, so their tests
// record the calls. Every operation may be called from any thread and never fails.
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

    // A recording the housekeeping sweep stopped retrying.
    struct GaveUpRecording {
        std::string baseName;
        Date startedAt;
        std::filesystem::path micURL;
        std::optional<std::filesystem::path> systemURL;
        int attempts = 0;
        std::optional<std::string> lastFailure;
        // The banner offers "Повторить" and "Открыть папку" only then.
        bool retryable = false;
        friend bool operator==(const GaveUpRecording&, const GaveUpRecording&) = default;
    };

    using DictationNotice = velnor::DictationNotice;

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

    // Recording and call banners.

    // Offers to record a detected call; true when the prompt was handed to the centre (refused while a
    // recording runs). A call with an identity can later be withdrawn by its key "call:<identity>".
    virtual bool notifySpontaneousCall(const std::string& appName,
                                       const std::optional<std::string>& callIdentity) = 0;
    virtual void notifyRecordingStarted(const std::string& title) = 0;
    // `reason` is absent when unknown; automatic starts failing the same way are announced once per 600 s.
    virtual void notifyRecordingFailed(const std::string& appName, const std::optional<std::string>& reason,
                                       bool userInitiated, Date now) = 0;
    // A recording could not be stopped; `reason` is the error's text.
    virtual void notifyRecordingStopFailed(const std::string& reason) = 0;
    virtual void notifyRecordingStoppedAfterCall() = 0;
    virtual void notifyCallEndedRecordingContinues() = 0;
    virtual void notifyRecordingStillPaused() = 0;
    // `offerRecord`: the call still goes on after the wake, so the banner offers to record again.
    virtual void notifyRecordingStoppedForSleep(bool offerRecord) = 0;
    virtual void notifyRecordingResumedAfterSleep(const std::string& appName) = 0;
    // Does nothing for a count below 1.
    virtual void notifyOrphanRecordingsRecovered(int count) = 0;
    // `critical`: the recording was stopped because of the low space.
    virtual void notifyLowDiskSpace(std::int64_t availableBytes, bool critical) = 0;
    virtual void notifySystemAudioSuspected() = 0;
    // `reason` is the capture engine's text for stopping.
    virtual void notifyCaptureStopped(const std::string& reason) = 0;
    // At most one banner per 60 s; true when this one was handed to the centre.
    virtual bool notifyMicrophoneSwitched(const std::string& deviceName, Date now) = 0;
    virtual void notifyMicrophoneNotResponding() = 0;
    virtual void notifyRequiresPairing() = 0;

    // Processing, dictation and update banners.

    // `told` runs once: true only when the centre confirmed the banner, false when the gate or the
    // centre refused it (the recording is then to be announced again). It runs on the calling thread or
    // the centre's, never under a lock of the manager.
    virtual void notifyRecordingGaveUp(const GaveUpRecording& recording,
                                       std::function<void(bool told)> told) = 0;
    // `reason` is a sentence without its final full stop. At most once per 10 minutes; true when the
    // banner was handed to the centre.
    virtual bool notifyDictationUnavailable(const std::string& reason, Date now) = 0;
    // True when the banner was handed to the centre.
    virtual bool notifyDictationNotice(DictationNotice notice, Date now) = 0;
    // The clip could not be recognised and was kept; the banner shows it in the file manager.
    virtual void notifyDictationRecognitionFailed(const std::filesystem::path& clipURL) = 0;
    virtual void notifyDictationInClipboard() = 0;
    virtual void notifyUpdateAvailable(const std::string& version, const std::string& notes,
                                       bool mandatory) = 0;
    // `rollbackTo` absent: there is no version to go back to, so the banner offers no action.
    virtual void notifyVersionBlocked(const std::string& current,
                                      const std::optional<std::string>& rollbackTo,
                                      bool permissionsReset) = 0;
    // The one-time notes after an update or a roll-back: true when nothing more is to be shown, false
    // when the note should be offered again later.
    virtual bool notifyUpdateInstalled(const std::string& version, bool permissionsReset) = 0;
    virtual bool notifyVersionRolledBack(const std::string& version, bool permissionsReset) = 0;
    // Hides update offers for 24 hours.
    virtual void snoozeUpdateBanner() = 0;

    // Withdrawals and bookkeeping.

    // Withdraws the call prompt; the reason "recordingStarted" also withdraws the sleep-stop offer.
    virtual void withdrawPrompt(const std::string& reason) = 0;
    // Withdraws the prompt only while it is the one shown for `onlyIfKey` ("call:<identity>").
    virtual void withdrawPrompt(const std::string& reason, const std::string& onlyIfKey) = 0;
    virtual void withdrawPairing(const std::string& reason) = 0;
    virtual void withdrawDictationUnavailable(const std::string& reason) = 0;
    virtual void withdrawUpdateBanner(const std::string& reason) = 0;
    // A recording resumed: the capture-stop reason shown last is forgotten.
    virtual void noteRecordingResumed() = 0;
    // Posts the banners held back while the user was busy whose topic is no longer quiet.
    virtual void flushDeferred(Date now) = 0;
};

} // namespace velnor
