#include "Services/Storage/RecordingJobState.hpp"

#include "Platform/FileSystem.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/Files.hpp"

#include <algorithm>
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
    json::putOptional(object, "lastAttemptAt", lastAttemptAt);
    object["inFlight"] = inFlight;
    object["gaveUpNotified"] = gaveUpNotified;
    return object;
}

RecordingJobState RecordingJobState::fromJson(const Json& value) {
    RecordingJobState state;
    state.attempts = json::required<int>(value, "attempts");
    state.lastFailure = json::optional<std::string>(value, "lastFailure");
    state.lastAttemptAt = json::optional<Date>(value, "lastAttemptAt");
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
    try {
        return fromJson(json::parseJson(fileSystem.read(url(audio), maxStateFileBytes)));
    } catch (...) {
        return {};
    }
}

void RecordingJobState::save(const std::filesystem::path& audio, FileSystem& fileSystem) const {
    try {
        fileSystem.writeAtomically(url(audio), json::encodeJson(toJson()));
    } catch (...) {
    }
}

void RecordingJobState::clear(const std::filesystem::path& audio, FileSystem& fileSystem) {
    try {
        fileSystem.remove(url(audio));
    } catch (...) {
    }
}

void RecordingJobState::finishAttempt(const std::filesystem::path& audio,
                                      const std::optional<std::string>& failure, FileSystem& fileSystem) {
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
    if (!state.inFlight || state.attempts < 1)
        return;
    state.attempts -= 1;
    state.inFlight = false;
    state.save(audio, fileSystem);
}

void RecordingJobState::markGivenUp(const std::filesystem::path& audio, const std::string& failure,
                                    FileSystem& fileSystem) {
    RecordingJobState state = load(audio, fileSystem);
    state.attempts = std::max(state.attempts, 3);
    state.lastFailure = failure;
    state.inFlight = false;
    state.gaveUpNotified = true;
    state.save(audio, fileSystem);
}

} // namespace velnor
