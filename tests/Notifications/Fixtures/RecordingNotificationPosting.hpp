/*
 * Stands in for the notification interface in tests by turning each call into a stored entry
 * instead of showing anything. Most overrides pass their arguments to the private `record`
 * template, which converts them with the `text` overloads and appends one entry to `calls` under
 * the mutex. The overrides that also keep typed values take the lock themselves and fill both
 * vectors in one step. Overrides returning a flag record first and then return a public answer
 * member, which a test sets beforehand. The lookup methods lock and return copies, while the
 * public vectors are read directly without the lock.
 */
#pragma once

#include "Services/Notifications/NotificationPosting.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// Keeps every banner it is asked for, in order, for the tests to read back. Every operation lands in
// `calls` as its name and its arguments in text (see `text`); the delivery results, processing failures
// and queue warnings are also kept as values. Writers may be on several threads; read after the work
// under test has finished.
class RecordingNotificationPosting final : public NotificationPosting {
public:
    // Equality compares the name and the argument texts, so a test can state an expected call as
    // plain strings, such as {"notifyLowDiskSpace", {"5000000000", "true"}}.
    struct Call {
        std::string name;
        std::vector<std::string> args;
        friend bool operator==(const Call&, const Call&) = default;
    };
    // Keeps the outcome as a value, because the matching entry in `calls` carries only the job id
    // and the start date.
    struct Result {
        Uuid jobId;
        Date startedAt;
        RecordingSendOutcome outcome;
        friend bool operator==(const Result&, const Result&) = default;
    };
    // Holds the two file paths and the duration as well, none of which appear in the text entry
    // for the same call.
    struct TranscriptionFailure {
        Date startedAt;
        std::string reason;
        Uuid jobId;
        std::filesystem::path micURL;
        std::optional<std::filesystem::path> systemURL;
        double duration = 0;
        friend bool operator==(const TranscriptionFailure&, const TranscriptionFailure&) = default;
    };

    // How arguments appear in `calls`: flags "true"/"false", absent optionals "<none>", dates as
    // milliseconds since 1970.
    static std::string text(bool value) { return value ? "true" : "false"; }
    static std::string text(std::int64_t value) { return std::to_string(value); }
    static std::string text(int value) { return std::to_string(value); }
    static std::string text(const std::string& value) { return value; }
    // Needed beside the string overload: a bare character pointer converts to bool more readily
    // than to std::string, so without this one a literal would be recorded as "true".
    static std::string text(const char* value) { return value; }
    // An empty but present string stays "", so it remains distinct from an absent one.
    static std::string text(const std::optional<std::string>& value) { return value ? *value : "<none>"; }
    static std::string text(const std::filesystem::path& value) { return value.string(); }
    // The last enumerator leaves the switch and reaches the final return, so every path yields a
    // string. A value without a case of its own also comes out as "clipWriteFailed", so a new
    // notice needs its own case here.
    static std::string text(DictationNotice notice) {
        switch (notice) {
        case DictationNotice::passwordField:
            return "passwordField";
        case DictationNotice::noSpeech:
            return "noSpeech";
        case DictationNotice::clipWriteFailed:
            break;
        }
        return "clipWriteFailed";
    }
    static std::string text(Date value) {
        using namespace std::chrono;
        // The cast drops any fraction of a millisecond: 1.5 s after the epoch gives "1500", and
        // 1.5009 s gives the same text.
        return std::to_string(duration_cast<milliseconds>(value.time_since_epoch()).count());
    }

    // The calls of one operation, oldest first.
    std::vector<Call> callsNamed(std::string_view name) const {
        // Held while copying, since an append from another thread could reallocate the vector
        // during the scan. The caller gets its own copy and needs no lock afterwards.
        std::lock_guard lock(mutex_);
        std::vector<Call> found;
        std::copy_if(calls.begin(), calls.end(), std::back_inserter(found),
                     [&](const Call& call) { return call.name == name; });
        return found;
    }
    // Takes no lock here because `callsNamed` does, and std::mutex must not be locked twice by one
    // thread.
    std::size_t count(std::string_view name) const { return callsNamed(name).size(); }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        for (const auto& call : calls)
            result.push_back(call.name);
        return result;
    }

    // What the operations that answer a flag answer.
    bool spontaneousCallAnswer = true;
    bool microphoneSwitchedAnswer = true;
    bool dictationUnavailableAnswer = true;
    bool dictationNoticeAnswer = true;
    // Shared by `notifyUpdateInstalled` and `notifyVersionRolledBack`, so the two cannot be given
    // different answers at the same time.
    bool updateNoteAnswer = true;
    // What the given-up banner's `told` receives; none keeps it uncalled, as while the centre has not
    // answered yet.
    std::optional<bool> gaveUpTold = true;

    void notifyRecordingResult(const Uuid& jobId, Date startedAt,
                               const RecordingSendOutcome& outcome) override {
        // One lock covers both appends, so the n-th result always belongs to the n-th call of this
        // name. Calling `record` while holding it would lock the same mutex again.
        std::lock_guard lock(mutex_);
        results.push_back({jobId, startedAt, outcome});
        calls.push_back({"notifyRecordingResult", {jobId.toString(), text(startedAt)}});
    }
    void notifyTranscriptionFailed(Date startedAt, const std::string& reason, const Uuid& jobId,
                                   const std::filesystem::path& micURL,
                                   const std::optional<std::filesystem::path>& systemURL,
                                   double duration) override {
        std::lock_guard lock(mutex_);
        transcriptionFailures.push_back({startedAt, reason, jobId, micURL, systemURL, duration});
        // Only the date, reason and job id go into the text; compare paths and duration through
        // `transcriptionFailures`.
        calls.push_back({"notifyTranscriptionFailed", {text(startedAt), reason, jobId.toString()}});
    }
    void notifyQueueUnwritable(const std::string& reason) override {
        std::lock_guard lock(mutex_);
        queueUnwritable.push_back(reason);
        calls.push_back({"notifyQueueUnwritable", {reason}});
    }

    bool notifySpontaneousCall(const std::string& appName,
                               const std::optional<std::string>& callIdentity) override {
        // The call is recorded whatever the answer is, so a test that sets the answer to false
        // still finds the attempt in `calls`.
        record("notifySpontaneousCall", appName, callIdentity);
        return spontaneousCallAnswer;
    }
    void notifyRecordingStarted(const std::string& title) override {
        record("notifyRecordingStarted", title);
    }
    void notifyRecordingFailed(const std::string& appName, const std::optional<std::string>& reason,
                               bool userInitiated, Date now) override {
        record("notifyRecordingFailed", appName, reason, userInitiated, now);
    }
    void notifyRecordingStopFailed(const std::string& reason) override {
        record("notifyRecordingStopFailed", reason);
    }
    void notifyRecordingStoppedAfterCall() override { record("notifyRecordingStoppedAfterCall"); }
    void notifyCallEndedRecordingContinues() override { record("notifyCallEndedRecordingContinues"); }
    void notifyRecordingStillPaused() override { record("notifyRecordingStillPaused"); }
    void notifyRecordingStoppedForSleep(bool offerRecord) override {
        record("notifyRecordingStoppedForSleep", offerRecord);
    }
    void notifyRecordingResumedAfterSleep(const std::string& appName) override {
        record("notifyRecordingResumedAfterSleep", appName);
    }
    void notifyOrphanRecordingsRecovered(int count) override {
        record("notifyOrphanRecordingsRecovered", count);
    }
    void notifyLowDiskSpace(std::int64_t availableBytes, bool critical) override {
        record("notifyLowDiskSpace", availableBytes, critical);
    }
    void notifySystemAudioSuspected() override { record("notifySystemAudioSuspected"); }
    void notifyCaptureStopped(const std::string& reason) override { record("notifyCaptureStopped", reason); }
    bool notifyMicrophoneSwitched(const std::string& deviceName, Date now) override {
        record("notifyMicrophoneSwitched", deviceName, now);
        return microphoneSwitchedAnswer;
    }
    void notifyMicrophoneNotResponding() override { record("notifyMicrophoneNotResponding"); }
    void notifyRequiresPairing() override { record("notifyRequiresPairing"); }

    // Records the recording under the lock, then answers `told` on the calling thread before
    // returning. The inner scope ends the lock first, because a callback that posts another
    // notification here would otherwise block on the mutex its own thread holds.
    void notifyRecordingGaveUp(const GaveUpRecording& recording,
                               std::function<void(bool told)> told) override {
        {
            std::lock_guard lock(mutex_);
            gaveUp.push_back(recording);
            calls.push_back({"notifyRecordingGaveUp", {recording.baseName, text(recording.retryable)}});
        }
        // Tests whether an answer is set, not what it is: a stored false still calls
        // `told(false)`. The second check matters because invoking an empty std::function throws.
        if (gaveUpTold && told)
            told(*gaveUpTold);
    }
    bool notifyDictationUnavailable(const std::string& reason, Date now) override {
        record("notifyDictationUnavailable", reason, now);
        return dictationUnavailableAnswer;
    }
    bool notifyDictationNotice(DictationNotice notice, Date now) override {
        record("notifyDictationNotice", notice, now);
        return dictationNoticeAnswer;
    }
    void notifyDictationRecognitionFailed(const std::filesystem::path& clipURL) override {
        record("notifyDictationRecognitionFailed", clipURL);
    }
    void notifyDictationInClipboard() override { record("notifyDictationInClipboard"); }
    void notifyUpdateAvailable(const std::string& version, const std::string& notes,
                               bool mandatory) override {
        record("notifyUpdateAvailable", version, notes, mandatory);
    }
    void notifyVersionBlocked(const std::string& current, const std::optional<std::string>& rollbackTo,
                              bool permissionsReset) override {
        record("notifyVersionBlocked", current, rollbackTo, permissionsReset);
    }
    bool notifyUpdateInstalled(const std::string& version, bool permissionsReset) override {
        record("notifyUpdateInstalled", version, permissionsReset);
        return updateNoteAnswer;
    }
    bool notifyVersionRolledBack(const std::string& version, bool permissionsReset) override {
        record("notifyVersionRolledBack", version, permissionsReset);
        return updateNoteAnswer;
    }
    void snoozeUpdateBanner() override { record("snoozeUpdateBanner"); }

    void withdrawPrompt(const std::string& reason) override { record("withdrawPrompt", reason); }
    // Recorded under the same name as the one-argument overload, so `count("withdrawPrompt")`
    // covers both. The number of arguments tells them apart: one for the reason alone, two when a
    // key is given.
    void withdrawPrompt(const std::string& reason, const std::string& onlyIfKey) override {
        record("withdrawPrompt", reason, onlyIfKey);
    }
    void withdrawPairing(const std::string& reason) override { record("withdrawPairing", reason); }
    void withdrawDictationUnavailable(const std::string& reason) override {
        record("withdrawDictationUnavailable", reason);
    }
    void withdrawUpdateBanner(const std::string& reason) override { record("withdrawUpdateBanner", reason); }
    void noteRecordingResumed() override { record("noteRecordingResumed"); }
    void flushDeferred(Date now) override { record("flushDeferred", now); }

    std::vector<Call> calls;
    std::vector<Result> results;
    std::vector<TranscriptionFailure> transcriptionFailures;
    std::vector<std::string> queueUnwritable;
    std::vector<GaveUpRecording> gaveUp;

private:
    // Each argument picks its `text` overload by static type, so a new parameter type in the
    // interface needs an overload first. The braced expansion keeps the arguments in left-to-right
    // order, and a call with no arguments stores an empty list.
    template <typename... Args> void record(std::string name, const Args&... args) {
        std::lock_guard lock(mutex_);
        calls.push_back({std::move(name), {text(args)...}});
    }

    // Mutable so that the const lookup methods can lock it.
    mutable std::mutex mutex_;
};

} // namespace velnor
