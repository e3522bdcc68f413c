#pragma once

#include "Support/Clock.hpp"
#include "Support/Published.hpp"

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velnor {

class Executor;
class LogSink;

// One stored value of the user defaults. A Bool is its own kind: it never reads as a number, and a
// number never as a Bool, unless a caller asks for the platform's lenient readings (UserDefaults).
class DefaultsValue {
public:
    using Data = std::vector<std::uint8_t>;
    using Array = std::vector<DefaultsValue>;
    using Dictionary = std::map<std::string, DefaultsValue>;

    enum class Kind { boolean, integer, real, string, date, data, array, dictionary };

    DefaultsValue()
        : storage_(false) {}
    DefaultsValue(bool value)
        : storage_(value) {}
    // Integers that fit in 64 signed bits; wider unsigned values must be converted by the caller.
    template <std::integral T>
    requires(!std::same_as<T, bool> && (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t)))
        DefaultsValue(T value)
        : storage_(static_cast<std::int64_t>(value)) {}
    DefaultsValue(double value)
        : storage_(value) {}
    DefaultsValue(float value)
        : storage_(static_cast<double>(value)) {}
    DefaultsValue(std::string value)
        : storage_(std::move(value)) {}
    DefaultsValue(std::string_view value)
        : storage_(std::string(value)) {}
    DefaultsValue(const char* value)
        : storage_(std::string(value)) {}
    DefaultsValue(Date value)
        : storage_(value) {}
    DefaultsValue(Data value)
        : storage_(std::move(value)) {}
    DefaultsValue(Array value)
        : storage_(std::move(value)) {}
    DefaultsValue(Dictionary value)
        : storage_(std::move(value)) {}
    // No other pointer turns into a Bool by accident.
    template <class T> DefaultsValue(T*) = delete;

    Kind kind() const { return static_cast<Kind>(storage_.index()); }

    // The value when it is exactly of type T (bool, std::int64_t, double, std::string, Date, Data,
    // Array, Dictionary); null otherwise.
    template <class T> const T* getIf() const { return std::get_if<T>(&storage_); }
    std::optional<bool> boolValue() const;
    std::optional<std::int64_t> integerValue() const;
    std::optional<std::string> stringValue() const;
    std::optional<Date> dateValue() const;
    // An integer or a real as a double; none for anything else, a Bool included.
    std::optional<double> numberValue() const;

    bool operator==(const DefaultsValue&) const = default;

private:
    std::variant<bool, std::int64_t, double, std::string, Date, Data, Array, Dictionary> storage_;
};

using DefaultsArray = DefaultsValue::Array;
using DefaultsDictionary = DefaultsValue::Dictionary;

std::string_view toString(DefaultsValue::Kind kind);

// Where the values of the user-defaults suites live between runs. The store also keeps, for each suite,
// the one in-memory copy that every UserDefaults of that suite shares (loaded on first use).
//
// A store built with a writer saves a suite on the writer, `delay` after its first unsaved change: a
// burst of changes makes one write, and no change waits for the disk (a settings assignment on the main
// executor must not stall on a slow or hung volume). One save runs at a time, each of the newest values.
// A failed save keeps the values in memory and is tried again at the next change and by flush(). A store
// built without a writer saves on the changing thread at once.
class DefaultsStore {
public:
    struct Loaded {
        DefaultsDictionary values;
        // False when stored values could not be read and must not be overwritten.
        bool writable = true;
    };

    // Short enough that little is lost to a crash, long enough to gather a burst of assignments.
    static constexpr Duration writeDelay = std::chrono::milliseconds(500);

    DefaultsStore();
    virtual ~DefaultsStore();
    DefaultsStore(const DefaultsStore&) = delete;
    DefaultsStore& operator=(const DefaultsStore&) = delete;

    // Never throws: what cannot be read is reported and, where it is damaged, set aside.
    virtual Loaded load(const std::string& suite) = 0;
    // Throws velnor::Error when the values could not be kept.
    virtual void save(const std::string& suite, const DefaultsDictionary& values) = 0;
    // Forgets the suite's stored values. Throws velnor::Error on failure.
    virtual void erase(const std::string& suite) = 0;

    // Saves every suite's unsaved changes now, on the calling thread, after a save that is running; for
    // shutdown. Failures are reported as for any save.
    void flush();

protected:
    // `writer` must outlive the store.
    explicit DefaultsStore(Executor& writer, Duration delay = writeDelay);
    // Saves what is unsaved and stops saving. A store with a writer calls it first in its destructor,
    // while its save() still works; a save the writer runs later does nothing.
    void finishWrites();

private:
    friend class UserDefaults;
    struct Suite;
    std::shared_ptr<Suite> suite(const std::string& name);
    std::vector<std::shared_ptr<Suite>> allSuites();
    // After a change of `suite`: saves it now without a writer, else makes sure a save is scheduled.
    void changed(const std::shared_ptr<Suite>& suite);

    Executor* writer_ = nullptr;
    Duration delay_{};
    std::mutex suitesMutex_;
    std::map<std::string, std::shared_ptr<Suite>> suites_;
};

// Keeps suites in memory only; for tests.
class InMemoryDefaultsStore final : public DefaultsStore {
public:
    Loaded load(const std::string& suite) override;
    void save(const std::string& suite, const DefaultsDictionary& values) override;
    void erase(const std::string& suite) override;

private:
    std::mutex mutex_;
    std::map<std::string, DefaultsDictionary> suites_;
};

// Keeps each suite as "<suite>.json" in a folder: one JSON object whose members carry a type tag, for
// example {"enabled":{"t":"bool","v":true},"count":{"t":"int","v":1}}; dates are seconds since
// 2001-01-01 ("date"), data Base64 ("data"). Files are replaced atomically with mode 0600. A file that
// is not such an object is renamed to "<suite>.json.corrupt-<UTC yyyyMMdd-HHmmss>" (then "-2", "-3"...)
// and the suite starts empty; when only some entries are damaged, the file is copied aside under that
// name and the readable entries are kept. Both are reported to the system log; a file that cannot be
// read at all is left alone and the suite then lives in memory only.
class JsonFileDefaultsStore final : public DefaultsStore {
public:
    // Saves on the changing thread. `logSink` null means the process's default sink.
    JsonFileDefaultsStore(std::filesystem::path folder, Clock& clock, LogSink* logSink = nullptr);
    // Saves on `writer` (a serial queue of its own in the application), soon after a change.
    JsonFileDefaultsStore(std::filesystem::path folder, Clock& clock, Executor& writer,
                          LogSink* logSink = nullptr);
    ~JsonFileDefaultsStore() override;

    Loaded load(const std::string& suite) override;
    void save(const std::string& suite, const DefaultsDictionary& values) override;
    void erase(const std::string& suite) override;

    std::filesystem::path fileFor(const std::string& suite) const;

private:
    std::filesystem::path setAsideName(const std::filesystem::path& file) const;

    std::filesystem::path folder_;
    Clock& clock_;
    LogSink* logSink_;
};

// A suite of the user defaults: typed values by key, the platform's UserDefaults. Copies are handles to
// the same suite, and so are all UserDefaults of one store with one suite name. Every member is safe from
// any thread; a change is seen at once by every handle and stored as the store saves (see DefaultsStore).
// Writes never throw: a value that cannot be stored is kept in memory and the failure reported to the
// system log.
class UserDefaults {
public:
    using Observer = std::function<void(const std::string& key)>;

    // Throws velnor::Error when `suiteName` is not usable as a suite name (empty, ".", "..", containing
    // "/" or a NUL, longer than 200 bytes).
    UserDefaults(std::string suiteName, std::shared_ptr<DefaultsStore> store);

    static bool isValidSuiteName(std::string_view name);
    const std::string& suiteName() const { return suiteName_; }

    // The stored value exactly as it was set.
    std::optional<DefaultsValue> object(const std::string& key) const;

    // The platform's lenient readings.
    // A Bool as it is; a number is true when not zero; a string is true when it starts (after blanks and
    // a sign and zeros) with Y, y, T, t or a digit 1-9; anything else, and a missing key, false.
    bool boolForKey(const std::string& key) const;
    // An integer as it is; a Bool as 0 or 1; a real truncated toward zero; a string's leading decimal
    // integer; otherwise 0.
    std::int64_t integerForKey(const std::string& key) const;
    // A number (a Bool as 0 or 1); a string's leading decimal number; otherwise 0.
    double doubleForKey(const std::string& key) const;
    // A string as it is; a number or Bool as its decimal text ("1" for true); otherwise none.
    std::optional<std::string> stringForKey(const std::string& key) const;

    // Exact readings: none unless the stored value has that kind.
    std::optional<DefaultsValue::Data> dataForKey(const std::string& key) const;
    std::optional<Date> dateForKey(const std::string& key) const;
    std::optional<DefaultsArray> arrayForKey(const std::string& key) const;
    std::optional<DefaultsDictionary> dictionaryForKey(const std::string& key) const;
    // An array whose elements are all strings.
    std::optional<std::vector<std::string>> stringArrayForKey(const std::string& key) const;

    // Dates are kept with the precision of their stored form (a double of seconds since 2001), so a
    // value reads the same before and after a restart.
    void set(const std::string& key, DefaultsValue value);
    void remove(const std::string& key);
    DefaultsDictionary dictionaryRepresentation() const;
    // Removes every key of the suite and its stored file.
    void removePersistentDomain();
    // Saves the unsaved changes of every suite of this store now (DefaultsStore::flush).
    void flush();

    // Calls `observer` with the key after each change of this suite through any of its handles, on the
    // thread that made the change, outside every lock.
    [[nodiscard]] Subscription observe(Observer observer);

private:
    void notify(const std::vector<std::string>& keys) const;

    std::string suiteName_;
    std::shared_ptr<DefaultsStore> store_;
    std::shared_ptr<DefaultsStore::Suite> suite_;
};

} // namespace velnor
