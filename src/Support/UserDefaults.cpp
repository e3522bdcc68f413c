/*
 * Keeps named sets of typed settings in memory and saves them through a store, one JSON file per
 * set or a plain map. Handles with the same store and set name share one Suite, which is filled
 * from the store on first access and holds the values, the save flags and the observers. A write
 * changes the values under the suite's mutex, releases it, lets the store save at once or after a
 * delay, and then tells the observers. Saving copies the values under the mutex and writes the
 * copy outside it, so the order is saveMutex first, then mutex. Reads are lenient: a value of
 * another type is converted where that makes sense. A file that cannot be read is set aside or
 * left alone, not overwritten.
 */
#include "Support/UserDefaults.hpp"

#include "Support/Error.hpp"
#include "Support/Executor.hpp"
#include "Support/Files.hpp"
#include "Support/Json.hpp"
#include "Support/SystemLog.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace velnor {

namespace {

// Upper limit, 64 MiB, passed to readFile when a defaults file is loaded. A file that fails to
// read for this or another reason makes the suite memory-only.
constexpr std::size_t maxFileBytes = 64 * 1024 * 1024;

SystemLog defaultsLog(LogSink* sink) {
    return SystemLog("com.velnor.app", "UserDefaults", sink);
}

// ---- Lenient readings of text, after the platform's NSString conversions ----

std::string_view skipBlanks(std::string_view text) {
    // Only spaces and tabs count as blanks here; a leading newline stays and makes the number
    // readings below end at once.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

// Looks at one character after an optional sign and any zeros: "-0012" comes down to "12" and is
// true, "yes" is true by its "y", while "00" and "0.5" are false because nothing, or ".", is left.
bool textBool(std::string_view text) {
    text = skipBlanks(text);
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
        text.remove_prefix(1);
    while (!text.empty() && text.front() == '0')
        text.remove_prefix(1);
    return !text.empty() && std::string_view("tTyY123456789").find(text.front()) != std::string_view::npos;
}

// Reads the leading digits and ignores the rest, so "12px" gives 12 and "abc" gives 0. Numbers
// that do not fit are clamped to the nearest limit.
std::int64_t textInteger(std::string_view text) {
    text = skipBlanks(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        const int digit = c - '0';
        // A negative number is built by subtracting digits, not by negating at the end:
        // "-9223372036854775808" is reached exactly, although its positive counterpart would
        // overflow. "9223372036854775808" overflows at its last digit and gives the maximum.
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, negative ? -digit : digit, &value))
            return negative ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
    }
    return value;
}

double textDouble(std::string_view text) {
    text = skipBlanks(text);
    // std::from_chars accepts a leading minus but no plus, so the plus is dropped first.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range)
        return text.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
    // Text without a leading number gives 0; trailing text is ignored, so "2.5x" gives 2.5.
    return result.ec == std::errc() ? value : 0;
}

// Drops the fraction toward zero (3.9 gives 3, -3.9 gives -3). The range checks must come before
// the cast, because casting a double that does not fit is undefined behaviour.
std::int64_t truncatedInteger(double value) {
    if (std::isnan(value))
        return 0;
    // The bound is 2^63, one above the largest int64, because that largest value has no exact
    // double. Comparing with ">=" therefore catches the first double that would not fit.
    if (value >= 9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// std::to_chars without a precision writes the shortest text that reads back as the same double:
// 0.1 gives "0.1" and 1.0 gives "1". That text needs at most 24 characters, so the buffer
// suffices.
std::string doubleText(double value) {
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

// Dates keep exactly what their stored form can hold, so memory and file agree.
DefaultsValue normalized(DefaultsValue value) {
    // Sends the date through its stored form, seconds since the reference date, and back. Without
    // this a value read before a restart could differ slightly from the same value read after it.
    if (const Date* date = value.getIf<Date>())
        return DefaultsValue(json::dateFromReferenceSeconds(json::secondsSinceReferenceDate(*date)));
    // Containers are rebuilt recursively so that dates nested at any depth are rounded as well.
    if (const DefaultsArray* array = value.getIf<DefaultsArray>()) {
        DefaultsArray copy;
        copy.reserve(array->size());
        for (const DefaultsValue& element : *array)
            copy.push_back(normalized(element));
        return DefaultsValue(std::move(copy));
    }
    if (const DefaultsDictionary* dictionary = value.getIf<DefaultsDictionary>()) {
        DefaultsDictionary copy;
        for (const auto& [key, element] : *dictionary)
            copy.emplace(key, normalized(element));
        return DefaultsValue(std::move(copy));
    }
    return value;
}

// ---- The tagged JSON form of the file store ----

Json tagged(const DefaultsValue& value) {
    // Each value becomes an object with its type in "t" and its content in "v": the integer 5 is
    // {"t":"int","v":5}. The tag keeps apart what JSON alone would blur, such as a date and a
    // number or data and a string. fromTagged() must understand every tag written here.
    Json result = Json::object();
    switch (value.kind()) {
    case DefaultsValue::Kind::boolean:
        result["t"] = "bool";
        result["v"] = *value.getIf<bool>();
        break;
    case DefaultsValue::Kind::integer:
        result["t"] = "int";
        result["v"] = *value.getIf<std::int64_t>();
        break;
    case DefaultsValue::Kind::real: {
        const double v = *value.getIf<double>();
        result["t"] = "double";
        // JSON has no NaN or infinity, so these are stored as the words "nan", "inf" and "-inf",
        // which fromTagged() turns back.
        if (std::isnan(v))
            result["v"] = "nan";
        else if (std::isinf(v))
            result["v"] = v > 0 ? "inf" : "-inf";
        else
            result["v"] = v;
        break;
    }
    case DefaultsValue::Kind::string:
        result["t"] = "string";
        result["v"] = *value.getIf<std::string>();
        break;
    case DefaultsValue::Kind::date:
        result["t"] = "date";
        result["v"] = json::dateToJson(*value.getIf<Date>());
        break;
    case DefaultsValue::Kind::data:
        result["t"] = "data";
        result["v"] = json::dataToJson(*value.getIf<DefaultsValue::Data>());
        break;
    case DefaultsValue::Kind::array: {
        Json elements = Json::array();
        // Elements are tagged one by one, so a nested array or dictionary carries a type at every
        // level.
        for (const DefaultsValue& element : *value.getIf<DefaultsArray>())
            elements.push_back(tagged(element));
        result["t"] = "array";
        result["v"] = std::move(elements);
        break;
    }
    case DefaultsValue::Kind::dictionary: {
        Json members = Json::object();
        for (const auto& [key, element] : *value.getIf<DefaultsDictionary>())
            members[key] = tagged(element);
        result["t"] = "dict";
        result["v"] = std::move(members);
        break;
    }
    }
    return result;
}

// The inverse of tagged(). It throws DecodingError for a missing, mistyped or unknown part, and
// load() catches that per top-level key, so one bad entry does not cost the others.
DefaultsValue fromTagged(const Json& entry) {
    const auto tag = json::required<std::string>(entry, "t");
    if (tag == "bool")
        return json::required<bool>(entry, "v");
    if (tag == "int")
        return json::required<std::int64_t>(entry, "v");
    if (tag == "double") {
        return json::required(entry, "v", [](const Json& v) -> double {
            // A string can stand here only for the three special values; ordinary numbers take the
            // plain decoding.
            if (!v.is_string())
                return json::decode<double>(v);
            const auto& text = v.get_ref<const std::string&>();
            if (text == "nan")
                return std::numeric_limits<double>::quiet_NaN();
            if (text == "inf" || text == "-inf")
                return text == "inf" ? HUGE_VAL : -HUGE_VAL;
            throw DecodingError::corrupted("«" + text + "» не является числом");
        });
    }
    if (tag == "string")
        return json::required<std::string>(entry, "v");
    if (tag == "date")
        return json::required<Date>(entry, "v");
    if (tag == "data")
        return json::required<DefaultsValue::Data>(entry, "v");
    if (tag == "array") {
        return json::required(entry, "v", [](const Json& v) {
            const auto elementsJson = json::decode<std::vector<Json>>(v);
            DefaultsArray elements;
            for (std::size_t i = 0; i < elementsJson.size(); ++i) {
                try {
                    elements.push_back(fromTagged(elementsJson[i]));
                } catch (const DecodingError& e) {
                    // Adds the index to the error's path while it travels up, so a failure deep in
                    // nested values is reported with its place, not just its cause. Dictionaries
                    // do the same with the key.
                    throw e.nestedIn("[" + std::to_string(i) + "]");
                }
            }
            return elements;
        });
    }
    if (tag == "dict") {
        return json::required(entry, "v", [](const Json& v) {
            DefaultsDictionary members;
            for (const auto& [key, member] : json::decode<std::map<std::string, Json>>(v)) {
                try {
                    members.emplace(key, fromTagged(member));
                } catch (const DecodingError& e) {
                    throw e.nestedIn(key);
                }
            }
            return members;
        });
    }
    // An unknown tag is an error rather than a skipped value, so load() counts the entry as
    // unreadable and keeps a copy of the file before anything overwrites it.
    throw DecodingError(DecodingError::Kind::dataCorrupted, {"t"}, "неизвестный тип «" + tag + "»");
}

// Formats the time as YYYYMMDD-HHMMSS in UTC for use in file names, so it does not depend on the
// local time zone and holds no separators a path would mind.
std::string utcStamp(Date date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    std::array<char, 32> buffer{};
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), "%Y%m%d-%H%M%S", &parts);
    return std::string(buffer.data(), length);
}

} // namespace

// ---- DefaultsValue ----

std::optional<bool> DefaultsValue::boolValue() const {
    // The accessors of DefaultsValue are strict: another kind gives none, so the integer 1 is not
    // a bool here. The lenient conversions are in the ...ForKey methods of UserDefaults.
    const bool* value = getIf<bool>();
    return value ? std::optional<bool>(*value) : std::nullopt;
}

std::optional<std::int64_t> DefaultsValue::integerValue() const {
    const std::int64_t* value = getIf<std::int64_t>();
    return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

std::optional<std::string> DefaultsValue::stringValue() const {
    const std::string* value = getIf<std::string>();
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

std::optional<Date> DefaultsValue::dateValue() const {
    const Date* value = getIf<Date>();
    return value ? std::optional<Date>(*value) : std::nullopt;
}

std::optional<double> DefaultsValue::numberValue() const {
    // Integers are widened to double, which is exact up to 2^53 and may round beyond that. A bool
    // does not count as a number.
    if (const std::int64_t* value = getIf<std::int64_t>())
        return static_cast<double>(*value);
    if (const double* value = getIf<double>())
        return *value;
    return std::nullopt;
}

std::string_view toString(DefaultsValue::Kind kind) {
    switch (kind) {
    case DefaultsValue::Kind::boolean:
        return "bool";
    case DefaultsValue::Kind::integer:
        return "integer";
    case DefaultsValue::Kind::real:
        return "double";
    case DefaultsValue::Kind::string:
        return "string";
    case DefaultsValue::Kind::date:
        return "date";
    case DefaultsValue::Kind::data:
        return "data";
    case DefaultsValue::Kind::array:
        return "array";
    case DefaultsValue::Kind::dictionary:
        // Leaves the switch for the final return, which also gives the function a result on every
        // path.
        break;
    }
    return "dictionary";
}

// ---- DefaultsStore ----

struct DefaultsStore::Suite {
    // One registered observer. It is shared by the suite's list, its Subscription and any
    // notification under way, so it stays alive until the last of them lets go.
    struct Slot {
        explicit Slot(UserDefaults::Observer observer)
            : observer(std::move(observer)) {}
        UserDefaults::Observer observer;
        // Atomic because cancelling clears it without a lock while notify() may be reading it from
        // a copied list on another thread.
        std::atomic<bool> active{true};
    };

    // Not owning. save() uses it under saveMutex after checking `finished`, which is set before
    // the store goes away.
    DefaultsStore* store = nullptr;
    std::string name;

    // One save at a time, in order; taken before `mutex`, never under it, so that a save hanging on
    // the disk holds up no reader or writer of the values.
    std::mutex saveMutex;
    // Guarded by saveMutex, not by `mutex`. Once it is true, save() returns without touching the
    // store.
    bool finished = false; // the store stopped saving

    std::mutex mutex; // guards everything below up to the observers
    bool loaded = false;
    // False when stored values could not be read and no copy of them was kept. Changes then live
    // in memory until an erase clears the stored file.
    bool writable = true;
    DefaultsDictionary values;
    bool unsaved = false;      // values differ from what was last saved
    bool erasePending = false; // the stored file is to go before anything is saved
    // True from the change that asks for a save until that save starts, so a burst of changes
    // posts one save instead of one each.
    bool saveScheduled = false;

    std::mutex observersMutex;
    std::vector<std::shared_ptr<Slot>> observers;

    // With `mutex` held.
    void ensureLoaded() {
        // The store is read on first access, under `mutex`, so other threads wait for the values
        // instead of seeing an empty set. `loaded` is set last: if loading throws, the next access
        // tries again.
        if (loaded)
            return;
        Loaded stored = store->load(name);
        values = std::move(stored.values);
        writable = stored.writable;
        loaded = true;
    }

    // With `mutex` held, after a change: whether a save must be scheduled.
    bool markUnsaved() {
        unsaved = true;
        // The exchange returns the old flag: the first change gets true and must schedule, later
        // ones get false until save() clears the flag and are picked up by the save already
        // waiting.
        return !std::exchange(saveScheduled, true);
    }

    // Saves the newest values when they are unsaved.
    void save() {
        std::lock_guard saving(saveMutex);
        if (finished)
            return;
        DefaultsDictionary snapshot;
        bool erase = false;
        {
            std::lock_guard lock(mutex);
            // Cleared before the values are copied and written, so a change that arrives during
            // the write schedules a save of its own rather than being taken for covered.
            saveScheduled = false;
            if (!unsaved)
                return;
            unsaved = false;
            erase = std::exchange(erasePending, false);
            if (!writable && !erase)
                return; // stored values that could not be read are never overwritten
            // The copy lets the slow write below run without `mutex`. Readers and writers go on
            // with `values` meanwhile.
            snapshot = values;
        }
        try {
            if (erase) {
                // The erase comes first so that the old contents are gone before new values are
                // written. With the unreadable file removed there is nothing left to protect, and
                // the suite becomes writable again.
                store->erase(name);
                std::lock_guard lock(mutex);
                writable = true;
            }
            // After an erase an empty set needs no file. Without an erase an empty set is still
            // written, otherwise a last key that was removed would come back at the next load.
            if (!snapshot.empty() || !erase)
                store->save(name, snapshot);
        } catch (const std::exception& e) {
            defaultsLog(nullptr).error(
                "%{public}s: the defaults could not be saved: %{public}s — kept in memory, tried again at "
                "the next change",
                name, std::string(e.what()));
            // Puts the flags back so the next change or flush() repeats the work. The "||" keeps
            // an erase that was requested while this save was running. Repeating an erase that had
            // already succeeded does no harm, since both stores accept a missing entry.
            std::lock_guard lock(mutex);
            unsaved = true;
            erasePending = erasePending || erase;
        }
    }
};

DefaultsStore::DefaultsStore() = default;

DefaultsStore::DefaultsStore(Executor& writer, Duration delay)
    : writer_(&writer)
    , delay_(delay) {}

DefaultsStore::~DefaultsStore() {
    // Without finishWrites() (a store without a writer): nothing is scheduled, and this only keeps a
    // late save from reaching a store that is gone.
    for (const auto& suite : allSuites()) {
        std::lock_guard saving(suite->saveMutex);
        suite->finished = true;
    }
}

// Creates the suite on first request and returns the same one afterwards, so all handles with this
// name see each other's changes and observers at once.
std::shared_ptr<DefaultsStore::Suite> DefaultsStore::suite(const std::string& name) {
    std::lock_guard lock(suitesMutex_);
    std::shared_ptr<Suite>& suite = suites_[name];
    if (!suite) {
        suite = std::make_shared<Suite>();
        suite->store = this;
        suite->name = name;
    }
    return suite;
}

// Returns a copy of the list so that callers can save each suite, possibly slowly, without holding
// suitesMutex_.
std::vector<std::shared_ptr<DefaultsStore::Suite>> DefaultsStore::allSuites() {
    std::lock_guard lock(suitesMutex_);
    std::vector<std::shared_ptr<Suite>> all;
    for (const auto& [name, suite] : suites_)
        all.push_back(suite);
    return all;
}

void DefaultsStore::changed(const std::shared_ptr<Suite>& suite) {
    // Without a writer the save runs right here on the caller's thread. Callers must have released
    // the suite's mutex, because save() locks it.
    if (!writer_) {
        suite->save();
        return;
    }
    // The delay gathers further changes into one write. The weak pointer keeps a waiting timer
    // from holding the suite alive; if the suite is gone, the task does nothing.
    const TimerHandle timer = writer_->postAfter(delay_, [weak = std::weak_ptr<Suite>(suite)] {
        if (auto scheduled = weak.lock())
            scheduled->save();
    });
    if (timer.isCancelled()) {
        // The writer has stopped: the change stays unsaved for flush(), and the next change tries again.
        std::lock_guard lock(suite->mutex);
        // Without this reset markUnsaved() would keep returning false, and no later change would
        // ask for a save again.
        suite->saveScheduled = false;
    }
}

// Saves on the calling thread without waiting for the delay. A timer still pending then finds
// nothing unsaved and returns.
void DefaultsStore::flush() {
    for (const auto& suite : allSuites())
        suite->save();
}

void DefaultsStore::finishWrites() {
    for (const auto& suite : allSuites()) {
        // A last save comes before the mark, since save() does nothing once `finished` is set.
        suite->save();
        std::lock_guard saving(suite->saveMutex);
        suite->finished = true;
    }
}

DefaultsStore::Loaded InMemoryDefaultsStore::load(const std::string& suite) {
    std::lock_guard lock(mutex_);
    const auto it = suites_.find(suite);
    // An unknown suite is simply empty. The `true` marks it as writable.
    return {it == suites_.end() ? DefaultsDictionary{} : it->second, true};
}

void InMemoryDefaultsStore::save(const std::string& suite, const DefaultsDictionary& values) {
    std::lock_guard lock(mutex_);
    suites_[suite] = values;
}

void InMemoryDefaultsStore::erase(const std::string& suite) {
    std::lock_guard lock(mutex_);
    suites_.erase(suite);
}

// ---- JsonFileDefaultsStore ----

JsonFileDefaultsStore::JsonFileDefaultsStore(std::filesystem::path folder, Clock& clock, LogSink* logSink)
    : folder_(std::move(folder))
    , clock_(clock)
    , logSink_(logSink) {}

JsonFileDefaultsStore::JsonFileDefaultsStore(std::filesystem::path folder, Clock& clock, Executor& writer,
                                             LogSink* logSink)
    : DefaultsStore(writer)
    , folder_(std::move(folder))
    , clock_(clock)
    , logSink_(logSink) {}

JsonFileDefaultsStore::~JsonFileDefaultsStore() {
    // Must happen here and not in the base destructor: the last save calls this class's save() and
    // erase() and uses folder_, which no longer exist by the time the base destructor runs.
    finishWrites();
}

std::filesystem::path JsonFileDefaultsStore::fileFor(const std::string& suite) const {
    // The suite name goes into the file name unchanged. UserDefaults refuses names containing "/",
    // which keeps the file inside folder_.
    return folder_ / (suite + ".json");
}

std::filesystem::path JsonFileDefaultsStore::setAsideName(const std::filesystem::path& file) const {
    return std::filesystem::path(file.string() + ".corrupt-" + utcStamp(clock_.now()));
}

// Reads what it can and reports through `writable` whether the file may be overwritten later.
// Reading problems are logged rather than thrown as long as the helpers fail with the error types
// caught here.
DefaultsStore::Loaded JsonFileDefaultsStore::load(const std::string& suite) {
    const SystemLog log = defaultsLog(logSink_);
    const std::filesystem::path file = fileFor(suite);
    // Loaded before the suite's first save: what a killed save left beside the file is stale.
    removeStaleTemporaries(file);
    std::string text;
    try {
        text = readFile(file, maxFileBytes);
    } catch (const Error& e) {
        // A file in place of a folder on the way means there is nothing stored either.
        if (isFileNotFound(e) || (e.domain() == ErrorDomain::posix && e.code() == ENOTDIR))
            return {};
        log.error(
            "%{public}s: cannot read the defaults file: %{public}s — leaving it untouched; changes stay in "
            "memory",
            file.string(), e.description());
        // The file may hold good values that are merely unreachable now, for example for lack of
        // permission, so `false` stops later saves from replacing it.
        return {{}, false};
    }
    // An empty file counts as nothing stored. Parsing it would fail and have it set aside as
    // damaged.
    if (text.empty())
        return {};

    // Tries the set-aside name, then "-2", "-3"...; moves the file or writes a copy of `text`.
    const auto setAside = [&](bool move) -> std::optional<std::filesystem::path> {
        const std::string base = setAsideName(file).string();
        // The first try uses the plain name and the next ones add a number, so two damaged files
        // within the same second do not collide: "x.json.corrupt-<stamp>", then
        // "x.json.corrupt-<stamp>-2". After 1000 taken names it gives up.
        for (int n = 1; n <= 1000; ++n) {
            const std::filesystem::path candidate = n == 1 ? base : base + "-" + std::to_string(n);
            try {
                if (move)
                    moveNoReplace(file, candidate);
                else
                    createNewFile(candidate, text, 0600);
                return candidate;
            } catch (const Error& e) {
                // Only "the name is taken" leads to the next candidate. Any other error would most
                // likely repeat for each name, so the attempt ends and the caller learns that
                // nothing was kept.
                if (e.domain() != ErrorDomain::cocoa || e.code() != CocoaFileError::fileWriteFileExists) {
                    log.error("%{public}s: could not set the defaults file aside: %{public}s", file.string(),
                              e.description());
                    return std::nullopt;
                }
            }
        }
        return std::nullopt;
    };

    Json root;
    std::string problem;
    try {
        root = json::parseJson(text);
        if (!root.is_object())
            problem = "the top level is not an object";
    } catch (const DecodingError& e) {
        problem = e.description();
    }
    if (!problem.empty()) {
        // Nothing in the file is usable, so it is moved away whole and the next save starts a
        // fresh one. If the move fails, the damaged file is still in place and the suite is
        // returned as not writable to preserve it.
        const auto keptAs = setAside(true);
        log.error("%{public}s: the defaults file is damaged (%{public}s) — set aside as %{public}s",
                  file.string(), problem, keptAs ? keptAs->filename().string() : std::string("?"));
        return {{}, keptAs.has_value()};
    }

    Loaded loaded;
    std::size_t skipped = 0;
    std::string firstError;
    // Entries are decoded independently: with 2 bad ones out of 10, the other 8 are loaded and the
    // log says "2 of 10".
    for (const auto& [key, entry] : root.items()) {
        try {
            loaded.values.emplace(key, fromTagged(entry));
        } catch (const DecodingError& e) {
            // Only the first error is kept for the log, with its key in the path; the rest are
            // just counted.
            if (skipped++ == 0)
                firstError = e.nestedIn(key).description();
        }
    }
    if (skipped > 0) {
        // Here the file is copied, not moved, because its good entries remain valid until the next
        // save replaces it. That save drops the unreadable entries, so it is allowed only once the
        // copy exists.
        const auto keptAs = setAside(false);
        loaded.writable = keptAs.has_value();
        log.error("%{public}s: %{public}ld of %{public}ld entries could not be read (%{public}s) — original "
                  "kept as "
                  "%{public}s",
                  file.string(), static_cast<std::int64_t>(skipped), static_cast<std::int64_t>(root.size()),
                  firstError, keptAs ? keptAs->filename().string() : std::string("?"));
    }
    return loaded;
}

// Writes the whole set each time, not just the changed keys. Failures are thrown, and the suite's
// save() catches them and keeps the values marked as unsaved.
void JsonFileDefaultsStore::save(const std::string& suite, const DefaultsDictionary& values) {
    Json root = Json::object();
    for (const auto& [key, value] : values)
        root[key] = tagged(value);
    // The folder is created on demand, open to its owner only (0700), and the file is likewise
    // private (0600). Replacing it atomically means a reader finds either the old contents or the
    // new, not half of them.
    createDirectories(folder_, 0700);
    atomicReplace(fileFor(suite), json::encodeJson(root), 0600);
}

void JsonFileDefaultsStore::erase(const std::string& suite) {
    const std::filesystem::path file = fileFor(suite);
    // A file that does not exist is already erased, so ENOENT is no failure.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        throw fileError(errno, FileAction::other, file);
}

// ---- UserDefaults ----

UserDefaults::UserDefaults(std::string suiteName, std::shared_ptr<DefaultsStore> store)
    : suiteName_(std::move(suiteName))
    , store_(std::move(store)) {
    // Checked before the name reaches the store, which may build a file name from it.
    if (!isValidSuiteName(suiteName_))
        throw Error("Недопустимое имя набора настроек «" + suiteName_ + "»",
                    VelnorErrorCode::invalidDefaultsSuite, nullptr, "UserDefaultsError");
    if (!store_)
        throw Error("Нет хранилища настроек", VelnorErrorCode::missingDefaultsStore, nullptr,
                    "UserDefaultsError");
    // The handle holds both the store and the suite. Keeping the store alive matters because the
    // suite points back to it without owning it.
    suite_ = store_->suite(suiteName_);
}

bool UserDefaults::isValidSuiteName(std::string_view name) {
    // "/" and a zero byte would change or cut the path. With 200 bytes at most, even the longest
    // set-aside name fits the usual limit of 255: 200 + 5 for ".json" + 9 for ".corrupt-" + 15 for
    // the stamp + 5 for "-1000" makes 234.
    return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Returns a copy made under the lock, so the caller can use it while other threads change the set.
// The typed getters below start from it and convert without holding the lock.
std::optional<DefaultsValue> UserDefaults::object(const std::string& key) const {
    std::lock_guard lock(suite_->mutex);
    suite_->ensureLoaded();
    const auto it = suite_->values.find(key);
    if (it == suite_->values.end())
        return std::nullopt;
    return it->second;
}

// Numbers are true unless zero and text goes through textBool(). A missing key, a date, data or a
// container gives false, which cannot be told from a stored false; object() can tell them apart.
bool UserDefaults::boolForKey(const std::string& key) const {
    const std::optional<DefaultsValue> value = object(key);
    if (!value)
        return false;
    if (const bool* b = value->getIf<bool>())
        return *b;
    if (const std::int64_t* i = value->getIf<std::int64_t>())
        return *i != 0;
    if (const double* d = value->getIf<double>())
        return *d != 0;
    if (const std::string* s = value->getIf<std::string>())
        return textBool(*s);
    return false;
}

// Converts like the text and double helpers above: a stored "12px" gives 12, 3.9 gives 3 and true
// gives 1. Kinds without a numeric reading give 0, as does a missing key.
std::int64_t UserDefaults::integerForKey(const std::string& key) const {
    const std::optional<DefaultsValue> value = object(key);
    if (!value)
        return 0;
    if (const bool* b = value->getIf<bool>())
        return *b ? 1 : 0;
    if (const std::int64_t* i = value->getIf<std::int64_t>())
        return *i;
    if (const double* d = value->getIf<double>())
        return truncatedInteger(*d);
    if (const std::string* s = value->getIf<std::string>())
        return textInteger(*s);
    return 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
    const std::optional<DefaultsValue> value = object(key);
    if (!value)
        return 0;
    if (const bool* b = value->getIf<bool>())
        return *b ? 1 : 0;
    // Covers integers and doubles together. Booleans are handled before it because numberValue()
    // gives none for them.
    if (const std::optional<double> number = value->numberValue())
        return *number;
    if (const std::string* s = value->getIf<std::string>())
        return textDouble(*s);
    return 0;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    const std::optional<DefaultsValue> value = object(key);
    if (!value)
        return std::nullopt;
    if (const std::string* s = value->getIf<std::string>())
        return *s;
    // Booleans read as "1" and "0", which boolForKey() would read back correctly from text. Dates,
    // data and containers have no text form and give none.
    if (const bool* b = value->getIf<bool>())
        return std::string(*b ? "1" : "0");
    if (const std::int64_t* i = value->getIf<std::int64_t>())
        return std::to_string(*i);
    if (const double* d = value->getIf<double>())
        return doubleText(*d);
    return std::nullopt;
}

std::optional<DefaultsValue::Data> UserDefaults::dataForKey(const std::string& key) const {
    const std::optional<DefaultsValue> value = object(key);
    // The pointer leads into the local copy in `value`, so the data is copied out before the
    // function returns. The array and dictionary getters work the same way.
    const auto* data = value ? value->getIf<DefaultsValue::Data>() : nullptr;
    return data ? std::optional(*data) : std::nullopt;
}

std::optional<Date> UserDefaults::dateForKey(const std::string& key) const {
    const std::optional<DefaultsValue> value = object(key);
    return value ? value->dateValue() : std::nullopt;
}

std::optional<DefaultsArray> UserDefaults::arrayForKey(const std::string& key) const {
    const std::optional<DefaultsValue> value = object(key);
    const auto* array = value ? value->getIf<DefaultsArray>() : nullptr;
    return array ? std::optional(*array) : std::nullopt;
}

std::optional<DefaultsDictionary> UserDefaults::dictionaryForKey(const std::string& key) const {
    const std::optional<DefaultsValue> value = object(key);
    const auto* dictionary = value ? value->getIf<DefaultsDictionary>() : nullptr;
    return dictionary ? std::optional(*dictionary) : std::nullopt;
}

std::optional<std::vector<std::string>> UserDefaults::stringArrayForKey(const std::string& key) const {
    const std::optional<DefaultsArray> array = arrayForKey(key);
    if (!array)
        return std::nullopt;
    std::vector<std::string> strings;
    strings.reserve(array->size());
    for (const DefaultsValue& element : *array) {
        const std::string* s = element.getIf<std::string>();
        // One element of another type makes the whole result none, so a caller does not get a
        // silently shortened list. An empty array gives an empty list.
        if (!s)
            return std::nullopt;
        strings.push_back(*s);
    }
    return strings;
}

void UserDefaults::set(const std::string& key, DefaultsValue value) {
    // Done before locking, since it needs nothing from the suite and may walk a large nested
    // value.
    value = normalized(std::move(value));
    bool schedule = false;
    {
        std::lock_guard lock(suite_->mutex);
        suite_->ensureLoaded();
        suite_->values.insert_or_assign(key, std::move(value));
        schedule = suite_->markUnsaved();
    }
    // Called after the lock is released: the store may save right away, and save() takes saveMutex
    // and then `mutex`, which would deadlock if `mutex` were still held here.
    if (schedule)
        store_->changed(suite_);
    // Observers are told on each set, even if the new value equals the old one.
    notify({key});
}

void UserDefaults::remove(const std::string& key) {
    bool schedule = false;
    {
        std::lock_guard lock(suite_->mutex);
        suite_->ensureLoaded();
        // Removing a key that is not there changes nothing and so needs no save, though observers
        // are still told of the key.
        if (suite_->values.erase(key) > 0)
            schedule = suite_->markUnsaved();
    }
    if (schedule)
        store_->changed(suite_);
    notify({key});
}

DefaultsDictionary UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(suite_->mutex);
    suite_->ensureLoaded();
    return suite_->values;
}

void UserDefaults::removePersistentDomain() {
    std::vector<std::string> keys;
    bool schedule = false;
    {
        std::lock_guard lock(suite_->mutex);
        suite_->ensureLoaded();
        // The keys are collected before the set is cleared, because the observers are told of each
        // one afterwards.
        for (const auto& [key, value] : suite_->values)
            keys.push_back(key);
        suite_->values.clear();
        // Asks the next save to delete the stored file itself. This also works for a suite that
        // could not be read, and makes it writable again. Values set before that save runs are
        // written after the deletion.
        suite_->erasePending = true;
        schedule = suite_->markUnsaved();
    }
    if (schedule)
        store_->changed(suite_);
    notify(keys);
}

void UserDefaults::flush() {
    // Saves all suites of the shared store, not just this one.
    store_->flush();
}

Subscription UserDefaults::observe(Observer observer) {
    auto slot = std::make_shared<DefaultsStore::Suite::Slot>(std::move(observer));
    {
        std::lock_guard lock(suite_->observersMutex);
        suite_->observers.push_back(slot);
    }
    // The Subscription holds the suite weakly, so a forgotten subscription does not keep the
    // values in memory, and cancelling after the suite is gone is harmless.
    std::weak_ptr<DefaultsStore::Suite> weakSuite = suite_;
    return Subscription([weakSuite, slot] {
        // Cleared before the slot is taken off the list, so a notification already going through
        // its own copy of the list skips this observer. A call that has already begun is not
        // interrupted.
        slot->active = false;
        if (auto suite = weakSuite.lock()) {
            std::lock_guard lock(suite->observersMutex);
            std::erase(suite->observers, slot);
        }
    });
}

void UserDefaults::notify(const std::vector<std::string>& keys) const {
    std::vector<std::shared_ptr<DefaultsStore::Suite::Slot>> slots;
    {
        std::lock_guard lock(suite_->observersMutex);
        // The copy lets the observers run without the lock, so one may read or set defaults,
        // subscribe or cancel from inside its call. An observer added meanwhile is not told of
        // these keys.
        slots = suite_->observers;
    }
    // Runs on the thread that made the change. Each observer gets one call per key, and `active`
    // is checked again before each of them.
    for (const std::string& key : keys)
        for (const auto& slot : slots)
            if (slot->active)
                slot->observer(key);
}

} // namespace velnor
