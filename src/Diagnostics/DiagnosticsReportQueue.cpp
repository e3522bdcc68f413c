/*
 * Stores crash and error reports as a JSON index with log files beside it, and a second JSON list
 * of crashes already reported. A change takes the lock once, decodes the whole file, edits the
 * list in memory and writes it all back. The private helpers do not lock, because the mutex is not
 * recursive; they count on the caller holding it. Decoding is all or nothing, with Malformed
 * caught inside the two load methods. Both lists are kept in order of arrival, which lets trimming
 * cut from the front.
 */
#include "Diagnostics/DiagnosticsReportQueue.hpp"

#include "Diagnostics/DiagnosticsStoreFiles.hpp"
#include "Support/Files.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

namespace velnor {

namespace files = diagnostics_files;

namespace {

using nlohmann::json;

// A member that must be there with the right type, or an optional one that may be absent or null.
const json* member(const json& object, const char* key) {
    const auto found = object.find(key);
    // An explicit null counts as absent, so callers have one case to handle.
    if (found == object.end() || found->is_null())
        return nullptr;
    // Points into `object`, so it is valid only while that value lives unchanged.
    return &*found;
}

// Thrown inside decoding only: one bad entry makes the whole file unreadable.
struct Malformed {};

// Absent, null and wrongly typed values are all rejected.
std::string requiredString(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value || !value->is_string())
        throw Malformed{};
    return value->get<std::string>();
}

// Absence is fine, but a wrong type is not: "message": 5 throws instead of reading as none.
std::optional<std::string> optionalString(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        throw Malformed{};
    return value->get<std::string>();
}

Date requiredDate(const json& object, const char* key) {
    const auto date = files::parseDate(requiredString(object, key));
    if (!date)
        throw Malformed{};
    return *date;
}

// Text that is present but is not a date throws; only absence or null gives none.
std::optional<Date> optionalDate(const json& object, const char* key) {
    const auto text = optionalString(object, key);
    if (!text)
        return std::nullopt;
    const auto date = files::parseDate(*text);
    if (!date)
        throw Malformed{};
    return date;
}

// Accepts whole numbers only; 1.0 is stored as a float and rejected. `min` must not be above 0,
// since the unsigned branch checks `max` alone.
std::int64_t integerIn(const json& value, std::int64_t min, std::int64_t max) {
    if (!value.is_number_integer())
        throw Malformed{};
    // The parser stores non-negative numbers as unsigned. They are compared before the cast,
    // because a value above the signed 64-bit maximum would turn negative and pass a signed check.
    // With the 32-bit limit, 2147483648 throws here, while -5 takes the signed path below.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(max))
            throw Malformed{};
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    const std::int64_t number = value.get<std::int64_t>();
    if (number < min || number > max)
        throw Malformed{};
    return number;
}

// Members with other names are ignored, so they are gone after the next save.
DiagnosticsReportEntry entryFromJson(const json& object) {
    if (!object.is_object())
        throw Malformed{};
    DiagnosticsReportEntry entry;
    const auto id = Uuid::parse(requiredString(object, "id"));
    if (!id)
        throw Malformed{};
    entry.id = *id;
    entry.kind = requiredString(object, "kind");
    entry.event = requiredString(object, "event");
    entry.message = optionalString(object, "message");
    entry.context = optionalString(object, "context");
    entry.logFile = optionalString(object, "logFile");
    entry.appVersion = optionalString(object, "appVersion");
    entry.createdAt = requiredDate(object, "createdAt");
    // Required in the file, although the struct has a default of 0.
    const json* attempts = member(object, "attempts");
    if (!attempts)
        throw Malformed{};
    entry.attempts = integerIn(*attempts, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max());
    entry.notBefore = optionalDate(object, "notBefore");
    // The range is checked before the narrowing cast, so a number too large for 32 bits is
    // rejected instead of being cut.
    if (const json* pid = member(object, "crashedPid"))
        entry.crashedPid = static_cast<std::int32_t>(integerIn(*pid, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
    return entry;
}

// Optional fields without a value are left out instead of being written as null. Member names must
// match those in entryFromJson, or saved entries no longer load.
json entryToJson(const DiagnosticsReportEntry& entry) {
    json object = json::object();
    object["id"] = entry.id.toString();
    object["kind"] = entry.kind;
    object["event"] = entry.event;
    if (entry.message)
        object["message"] = *entry.message;
    if (entry.context)
        object["context"] = *entry.context;
    if (entry.logFile)
        object["logFile"] = *entry.logFile;
    // An empty version is not written, so it reads back as none.
    if (entry.appVersion && !entry.appVersion->empty())
        object["appVersion"] = *entry.appVersion;
    object["createdAt"] = files::formatDate(entry.createdAt);
    object["attempts"] = entry.attempts;
    if (entry.notBefore)
        object["notBefore"] = files::formatDate(*entry.notBefore);
    if (entry.crashedPid)
        object["crashedPid"] = *entry.crashedPid;
    return object;
}

// The limit is inclusive: an age of exactly 1,209,600 seconds still counts. A time later than
// `now` gives a negative age and counts too.
bool withinAge(Date at, Date now) {
    return now - at <= DiagnosticsReportQueue::maxAge;
}

} // namespace

DiagnosticsReportQueue::DiagnosticsReportQueue(const std::filesystem::path& directory)
    : directory_(directory)
    , indexURL_(directory / indexName) {
    files::createFolder(directory_);
}

std::vector<DiagnosticsReportEntry> DiagnosticsReportQueue::load() const {
    const auto text = files::read(indexURL_);
    if (!text)
        return {};
    // With exceptions turned off, broken text yields a discarded value; that is not an array, so
    // the next check catches it.
    const json array = json::parse(*text, nullptr, false);
    if (!array.is_array())
        return {};
    std::vector<DiagnosticsReportEntry> entries;
    try {
        for (const json& object : array)
            entries.push_back(entryFromJson(object));
    } catch (const Malformed&) {
        // Entries decoded before the bad one are dropped as well.
        return {};
    }
    return entries;
}

void DiagnosticsReportQueue::save(const std::vector<DiagnosticsReportEntry>& entries) const {
    json array = json::array();
    for (const auto& entry : entries)
        array.push_back(entryToJson(entry));
    // Replaces invalid UTF-8 in a string with U+FFFD; the default handler would throw, and callers
    // expect no exception from saving.
    files::write(indexURL_, array.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Gives the file name only after a successful write, so the result can go straight into an entry's
// logFile. The name comes from the id alone, so a second log for the same report replaces the
// first.
std::optional<std::string> DiagnosticsReportQueue::writeLog(const std::optional<std::string>& data,
                                                            const Uuid& id) const {
    if (!data)
        return std::nullopt;
    const std::string name = logFileName(id);
    try {
        // Mode 0600 lets only the file's owner read or write the excerpt.
        atomicReplace(directory_ / name, *data, 0600);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return name;
}

// Does nothing for an entry without a log. The entry itself is left as it is, so callers drop it
// from the index themselves.
void DiagnosticsReportQueue::deleteLog(const DiagnosticsReportEntry& entry) const {
    // Only a plain name inside the folder: an index entry never reaches outside it.
    if (entry.logFile && !entry.logFile->empty() &&
        std::filesystem::path(*entry.logFile).filename() == *entry.logFile)
        files::remove(directory_ / *entry.logFile);
}

// Returns the survivors and deletes the logs of the others, but does not write the index; the
// caller has to save the result.
std::vector<DiagnosticsReportEntry>
DiagnosticsReportQueue::prune(const std::vector<DiagnosticsReportEntry>& entries, Date now) const {
    std::vector<DiagnosticsReportEntry> kept;
    for (const auto& entry : entries)
        if (withinAge(entry.createdAt, now))
            kept.push_back(entry);
    // Relies on the oldest entries standing first: with 23 left after the age check, the first 3
    // go and the newest 20 stay.
    if (kept.size() > maxEntries)
        kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(maxEntries));
    std::set<Uuid> keptIds;
    for (const auto& entry : kept)
        keptIds.insert(entry.id);
    // Goes through the original list, so entries dropped for age and those dropped for number both
    // lose their logs.
    for (const auto& entry : entries)
        if (!keptIds.contains(entry.id))
            deleteLog(entry);
    return kept;
}

// Call only with the lock held and with the full current list. A log is written before the index
// names it, so without the lock this could delete the excerpt of a report that is just being
// added.
void DiagnosticsReportQueue::deleteUnnamedLogs(const std::vector<DiagnosticsReportEntry>& entries) const {
    std::set<std::string> named;
    for (const auto& entry : entries)
        if (entry.logFile)
            named.insert(*entry.logFile);
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // The extension test spares the two JSON files in the same folder, and the file type test
        // spares directories.
        if (it->path().extension() == ".gz" && !named.contains(name) && it->is_regular_file(error))
            files::remove(it->path());
    }
}

void DiagnosticsReportQueue::enqueue(const std::string& kind, const std::string& event,
                                     const std::optional<std::string>& message,
                                     const std::optional<std::string>& context,
                                     const std::optional<std::string>& log,
                                     const std::optional<std::string>& appVersion,
                                     std::optional<std::int32_t> crashedPid, Date now) {
    std::lock_guard guard(lock_);
    // Chosen up front because the log file is named after it.
    const Uuid id = Uuid::random();
    std::vector<DiagnosticsReportEntry> entries = load();
    DiagnosticsReportEntry entry;
    entry.id = id;
    entry.kind = kind;
    entry.event = event;
    entry.message = message;
    entry.context = context;
    // The log goes to disk before the index that names it. If the process stops in between, an
    // unnamed file remains, which removeExpired deletes later.
    entry.logFile = writeLog(log, id);
    entry.appVersion = appVersion;
    // Fractions of a second are cut off: 12:00:05.9 is kept as 12:00:05.
    entry.createdAt = std::chrono::floor<std::chrono::seconds>(now);
    entry.crashedPid = crashedPid;
    entries.push_back(std::move(entry));
    // The new entry is last and less than a second old, so neither pruning rule can drop it.
    save(prune(entries, now));
}

std::vector<DiagnosticsReportEntry> DiagnosticsReportQueue::entries() const {
    std::lock_guard guard(lock_);
    return load();
}

// An argument without a value leaves its field alone, so this method cannot clear one. The true
// result says that the entry was found, not that the write succeeded.
bool DiagnosticsReportQueue::amend(const Uuid& id, const std::optional<std::string>& message,
                                   const std::optional<std::string>& context,
                                   const std::optional<std::string>& log) {
    std::lock_guard guard(lock_);
    std::vector<DiagnosticsReportEntry> entries = load();
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
    if (found == entries.end())
        return false;
    if (message)
        found->message = message;
    if (context)
        found->context = context;
    // When the log cannot be written, the entry keeps the log name it had.
    if (const auto name = writeLog(log, id))
        found->logFile = name;
    save(entries);
    return true;
}

// Takes every field from the caller's copy without merging, so a copy read before an amend puts
// the older values back.
void DiagnosticsReportQueue::update(const DiagnosticsReportEntry& entry) {
    std::lock_guard guard(lock_);
    std::vector<DiagnosticsReportEntry> entries = load();
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == entry.id; });
    if (found != entries.end())
        *found = entry;
    save(entries);
}

void DiagnosticsReportQueue::remove(const Uuid& id) {
    std::lock_guard guard(lock_);
    std::vector<DiagnosticsReportEntry> entries = load();
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
    // Must come before the erase: the log's name is stored in the entry, and erasing invalidates
    // `found`.
    if (found != entries.end())
        deleteLog(*found);
    std::erase_if(entries, [&](const auto& e) { return e.id == id; });
    save(entries);
}

void DiagnosticsReportQueue::removeExpired(Date now) {
    std::lock_guard guard(lock_);
    const std::vector<DiagnosticsReportEntry> entries = load();
    const std::vector<DiagnosticsReportEntry> kept = prune(entries, now);
    // prune only drops entries and does not alter them, so equal sizes mean that nothing changed.
    if (kept.size() != entries.size())
        save(kept);
    // Works from the surviving list, so it also catches a log that belongs to no entry at all.
    deleteUnnamedLogs(kept);
}

void DiagnosticsReportQueue::removeAll() {
    std::lock_guard guard(lock_);
    // Needed besides the sweep below, which handles only ".gz" files, while an entry may name a
    // log with another extension.
    for (const auto& entry : load())
        deleteLog(entry);
    save({});
    files::remove(reportedCrashesURL());
    // With an empty list no file counts as named, so every remaining ".gz" file goes.
    deleteUnnamedLogs({});
}

std::optional<std::string> DiagnosticsReportQueue::logData(const DiagnosticsReportEntry& entry) const {
    // Applies the same test as deleteLog: "a/b.gz" has the file name "b.gz", differs from it and
    // gives none.
    if (!entry.logFile || entry.logFile->empty() ||
        std::filesystem::path(*entry.logFile).filename() != *entry.logFile)
        return std::nullopt;
    return files::read(directory_ / *entry.logFile);
}

// Follows the rule of load: missing or broken text, or a single bad record, gives an empty list.
std::vector<DiagnosticsReportQueue::ReportedCrash> DiagnosticsReportQueue::loadReportedCrashes() const {
    const auto text = files::read(reportedCrashesURL());
    if (!text)
        return {};
    const json array = json::parse(*text, nullptr, false);
    if (!array.is_array())
        return {};
    std::vector<ReportedCrash> crashes;
    try {
        for (const json& object : array) {
            if (!object.is_object())
                return {};
            const json* pid = member(object, "pid");
            // The pid must be present, because wasReported matches on it; the struct's default of
            // 0 is not used for a gap.
            if (!pid)
                return {};
            crashes.push_back(ReportedCrash{
                static_cast<std::int32_t>(integerIn(*pid, std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max())),
                optionalString(object, "appVersion"), requiredDate(object, "at")});
        }
    } catch (const Malformed&) {
        return {};
    }
    return crashes;
}

void DiagnosticsReportQueue::rememberReportedCrash(std::int32_t pid,
                                                   const std::optional<std::string>& appVersion, Date now) {
    std::lock_guard guard(lock_);
    std::vector<ReportedCrash> crashes = loadReportedCrashes();
    // Old records are dropped here, on writing; readers check the age themselves.
    std::erase_if(crashes, [&](const ReportedCrash& crash) { return !withinAge(crash.at, now); });
    // Repeats are not merged: the same pid may appear more than once, and wasReported needs just
    // one match.
    crashes.push_back({pid, appVersion, std::chrono::floor<std::chrono::seconds>(now)});
    // New records go to the end, so the front holds the oldest: a 51st record pushes out the
    // first.
    if (crashes.size() > maxReportedCrashes)
        crashes.erase(crashes.begin(), crashes.end() - static_cast<std::ptrdiff_t>(maxReportedCrashes));
    json array = json::array();
    for (const auto& crash : crashes) {
        json object = json::object();
        object["pid"] = crash.pid;
        if (crash.appVersion && !crash.appVersion->empty())
            object["appVersion"] = *crash.appVersion;
        object["at"] = files::formatDate(crash.at);
        array.push_back(std::move(object));
    }
    files::write(reportedCrashesURL(), array.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The system reuses process ids, so a pid alone does not identify a crash; age and version must
// fit too. `sameBuild` runs with the lock held, so it must not call a locking method of this
// queue, which would deadlock.
bool DiagnosticsReportQueue::wasReported(
    std::int32_t pid, Date now,
    const std::function<bool(const std::optional<std::string>&)>& sameBuild) const {
    std::lock_guard guard(lock_);
    // `sameBuild` comes last in the condition, so it is asked only about recent records with this
    // pid.
    for (const auto& crash : loadReportedCrashes())
        if (crash.pid == pid && withinAge(crash.at, now) && sameBuild(crash.appVersion))
            return true;
    return false;
}

} // namespace velnor
