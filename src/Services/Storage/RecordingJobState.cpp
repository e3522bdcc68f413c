/*
 * Keeps a recording's retry state as JSON beside its audio, with the file as the only store. The
 * methods that record an event load that file, change a few fields and save it whole, so the
 * fields they don't touch carry over. An attempt opens with beginAttempt and is closed by
 * finishAttempt, or by refundAttempt when it is not to count. Failed writes and removals are
 * swallowed, so they don't stop the caller's work.
 */
#include "Services/Storage/RecordingJobState.hpp"

#include "Platform/FileSystem.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/Dates.hpp"
#include "Support/Files.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace velnor {

namespace {

// A state file is a handful of fields; anything much larger is not one.
constexpr std::size_t maxStateFileBytes = 64 * 1024;

} // namespace

Json RecordingJobState::toJson() const {
    Json object = Json::object();
    object["attempts"] = attempts;
    json::putOptional(object, "lastFailure", lastFailure);
    if (lastAttemptAt)
        object["lastAttemptAt"] = formatIso8601(*lastAttemptAt);
    object["inFlight"] = inFlight;
    object["gaveUpNotified"] = gaveUpNotified;
    return object;
}

RecordingJobState RecordingJobState::fromJson(const Json& value) {
    RecordingJobState state;
    state.attempts = json::required<std::int64_t>(value, "attempts");
    state.lastFailure = json::optional<std::string>(value, "lastFailure");
    if (const auto text = json::optional<std::string>(value, "lastAttemptAt")) {
        // A time that is present but malformed rejects the whole state instead of passing for an
        // absent one; through read it then counts as no state at all.
        state.lastAttemptAt = parseIso8601(*text, IsoFraction::none);
        if (!state.lastAttemptAt)
            json::detail::throwParseRejected(*text, "Date");
    }
    state.inFlight = json::required<bool>(value, "inFlight");
    state.gaveUpNotified = json::required<bool>(value, "gaveUpNotified");
    return state;
}

std::filesystem::path RecordingJobState::url(const std::filesystem::path& audio) {
    return audio.parent_path() / (TranscriptPersistence::baseName(audio) + ".job.json");
}

RecordingJobState RecordingJobState::load(const std::filesystem::path& audio, FileSystem& fileSystem) {
    // A save that a kill interrupted would otherwise stay beside the recording for good.
    removeStaleTemporaries(url(audio));
    return read(url(audio), fileSystem).value_or(RecordingJobState{});
}

std::optional<RecordingJobState> RecordingJobState::read(const std::filesystem::path& jobFile,
                                                         FileSystem& fileSystem) {
    // One catch covers reading, parsing and decoding, so callers can't tell a missing file from a
    // damaged one.
    try {
        return fromJson(json::parseJson(fileSystem.read(jobFile, maxStateFileBytes)));
    } catch (...) {
        return std::nullopt;
    }
}

void RecordingJobState::save(const std::filesystem::path& audio, FileSystem& fileSystem) const {
    try {
        fileSystem.writeAtomically(url(audio), json::encodeJson(toJson(), {.prettyPrinted = true}), 0644);
    } catch (...) {
    }
}

void RecordingJobState::clear(const std::filesystem::path& audio, FileSystem& fileSystem) {
    try {
        fileSystem.remove(url(audio));
    } catch (...) {
    }
}

void RecordingJobState::beginAttempt(const std::filesystem::path& audio, Date now, FileSystem& fileSystem) {
    RecordingJobState state = load(audio, fileSystem);
    // At the largest value the count stays put, since signed overflow is undefined; the attempt is
    // still marked in flight.
    if (state.attempts < std::numeric_limits<std::int64_t>::max())
        state.attempts += 1;
    state.inFlight = true;
    state.lastAttemptAt = now;
    state.save(audio, fileSystem);
}

void RecordingJobState::finishAttempt(const std::filesystem::path& audio,
                                      const std::optional<std::string>& failure, FileSystem& fileSystem) {
    // load gives the same fresh state for a missing file as for an unreadable one, so existence is
    // asked separately. With attempts 2 in flight and no failure, the file is saved with attempts
    // 2, not in flight and any earlier lastFailure kept.
    const bool existed = fileSystem.exists(url(audio));
    RecordingJobState state = load(audio, fileSystem);
    state.inFlight = false;
    if (failure)
        state.lastFailure = failure;
    if (failure || existed)
        state.save(audio, fileSystem);
}

void RecordingJobState::refundAttempt(const std::filesystem::path& audio, FileSystem& fileSystem) {
    RecordingJobState state = load(audio, fileSystem);
    // The in-flight flag keeps one attempt from being given back twice: 2 in flight becomes 1, and
    // a second call finds the flag cleared and returns. lastAttemptAt keeps the time of the
    // refunded attempt.
    if (!state.inFlight || state.attempts < 1)
        return;
    state.attempts -= 1;
    state.inFlight = false;
    state.save(audio, fileSystem);
}

void RecordingJobState::markGivenUp(const std::filesystem::path& audio, const std::string& failure,
                                    FileSystem& fileSystem) {
    RecordingJobState state = load(audio, fileSystem);
    // Raises the count without lowering it: 1 becomes 3, while 5 stays 5.
    state.attempts = std::max<std::int64_t>(state.attempts, 3);
    state.lastFailure = failure;
    state.inFlight = false;
    state.gaveUpNotified = true;
    state.save(audio, fileSystem);
}

void RecordingJobState::markGaveUpNotified(const std::filesystem::path& audio, FileSystem& fileSystem) {
    RecordingJobState state = load(audio, fileSystem);
    state.gaveUpNotified = true;
    state.save(audio, fileSystem);
}

} // namespace velnor
