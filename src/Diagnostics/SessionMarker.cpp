/*
 * Keeps a small JSON record on disk during a run, so the next start can tell how the last one
 * ended. The session in memory leads: the file is written from it and read back only in begin,
 * which must come first and must read the old record before overwriting it. After endCleanly,
 * setRecording does nothing until another begin.
 */
#include "Diagnostics/SessionMarker.hpp"

#include "Diagnostics/DiagnosticsStoreFiles.hpp"
#include "Platform/SystemFolders.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace velnor {

namespace {

// The private temporary folder, or the caches folder when none can be made: never a shared folder.
std::filesystem::path privateTemporary(const SystemFolders& folders) {
    try {
        return folders.temporary();
    } catch (...) {
        return folders.caches();
    }
}

} // namespace

std::filesystem::path SessionMarker::standardDirectory(const SystemFolders& folders, bool runningTests,
                                                       std::string_view dataFolderName,
                                                       std::string_view runComponent) {
    if (runningTests)
        return privateTemporary(folders) / runComponent / testSessionFolderName;
    std::filesystem::path support = folders.applicationSupport();
    // An empty path means there is no such folder; appending to it would give a path relative to
    // the working directory.
    if (support.empty())
        support = privateTemporary(folders);
    return support / dataFolderName;
}

std::string SessionMarker::Session::toJsonText() const {
    nlohmann::json object = nlohmann::json::object();
    object["version"] = version;
    object["build"] = build;
    object["startedAt"] = diagnostics_files::formatDate(startedAt);
    object["pid"] = pid;
    object["recording"] = recording;
    return object.dump();
}

std::optional<SessionMarker::Session> SessionMarker::Session::fromJsonText(std::string_view text) {
    // With exceptions off, malformed text parses to a discarded value, which is not an object and
    // leaves by the same exit as an array or a number.
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object())
        return std::nullopt;
    const auto member = [&](const char* key) -> const nlohmann::json* {
        const auto found = object.find(key);
        return found == object.end() ? nullptr : &*found;
    };
    const nlohmann::json* version = member("version");
    const nlohmann::json* build = member("build");
    const nlohmann::json* startedAt = member("startedAt");
    const nlohmann::json* pid = member("pid");
    const nlohmann::json* recording = member("recording");
    // Presence and type are settled before the values are read, because get throws on a mismatched
    // type. A pid written as 4.0 is a floating-point number and is refused.
    if (!version || !version->is_string() || !build || !build->is_string() || !startedAt ||
        !startedAt->is_string() || !pid || !pid->is_number_integer() || !recording ||
        !recording->is_boolean())
        return std::nullopt;
    const auto date = diagnostics_files::parseDate(startedAt->get<std::string>());
    if (!date)
        return std::nullopt;
    std::int64_t pidValue = 0;
    // The parser stores non-negative integers as unsigned, and a huge one would wrap if read as
    // signed. So 2147483647 passes here and 2147483648 is refused, while negative values are
    // bounded by the check below.
    if (pid->is_number_unsigned()) {
        if (pid->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
        pidValue = static_cast<std::int64_t>(pid->get<std::uint64_t>());
    } else {
        pidValue = pid->get<std::int64_t>();
    }
    if (pidValue < std::numeric_limits<std::int32_t>::min() ||
        pidValue > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return Session{version->get<std::string>(), build->get<std::string>(), *date,
                   static_cast<std::int32_t>(pidValue), recording->get<bool>()};
}

SessionMarker::SessionMarker(const std::filesystem::path& directory)
    : fileURL_(directory / fileName) {
    diagnostics_files::createFolder(directory);
}

std::optional<SessionMarker::Session>
SessionMarker::begin(const std::string& version, const std::string& build, Date now, std::int32_t pid) {
    std::lock_guard guard(lock_);
    std::optional<Session> previous;
    if (const auto text = diagnostics_files::read(fileURL_))
        previous = Session::fromJsonText(*text);
    // Floored so that the record in memory equals the one parsed back from the file.
    session_ = Session{version, build, std::chrono::floor<std::chrono::seconds>(now), pid, false};
    diagnostics_files::write(fileURL_, session_->toJsonText());
    return previous;
}

void SessionMarker::setRecording(bool recording) {
    std::lock_guard guard(lock_);
    // Without a session, a write would recreate the marker that endCleanly deleted.
    if (!session_ || session_->recording == recording)
        return;
    session_->recording = recording;
    diagnostics_files::write(fileURL_, session_->toJsonText());
}

void SessionMarker::endCleanly() {
    std::lock_guard guard(lock_);
    session_.reset();
    diagnostics_files::remove(fileURL_);
}

std::optional<SessionMarker::Session> SessionMarker::session() const {
    std::lock_guard guard(lock_);
    return session_;
}

} // namespace velnor
