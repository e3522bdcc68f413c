/*
 * Works out the data and recordings folders from base paths and stored preferences, and answers
 * whether a folder can be reached or written to. The folder getters read the user defaults at the
 * time of the call, so a changed key takes effect at the next call. Questions that may hang go
 * through checkWithin(), which races a timer against a promise that ProbeFlights settles from a
 * detached thread. Such a thread can outlast the layout that started it but still uses its file
 * system and volume roots, so those must live until waitUntilNoProbes() reports that the threads
 * have ended.
 */
#include "Services/Storage/StorageLocations.hpp"

#include "Platform/FileSystem.hpp"
#include "Platform/SystemFolders.hpp"
#include "Support/Async.hpp"
#include "Support/Error.hpp"
#include "Support/Files.hpp"
#include "Support/SharedInstance.hpp"
#include "Support/Text.hpp"
#include "Support/Uuid.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <pwd.h>
#include <set>
#include <thread>

namespace velnor {

namespace detail {

// Checks that may hang on a dead volume, one thread per check and one check per key at a time: a
// caller that arrives while a check of the same key runs waits for that check instead of starting
// another, so hung checks pile up neither threads nor pool workers. Shared by all copies of a layout.
class ProbeFlights : public std::enable_shared_from_this<ProbeFlights> {
public:
    // Delivers the answer of the check of `key` to `promise`, starting `work` on a new thread unless a
    // check of `key` is running. A waiter whose task is cancelled leaves at once.
    template <class T> void attach(const std::string& key, std::function<T()> work, Promise<T> promise);

    // Counts keys whose check has not finished. finish() drops the entry before threadEnded()
    // lowers the thread count, so this can reach zero a moment before waitUntilIdle() is
    // satisfied.
    std::size_t inFlight() const {
        std::lock_guard lock(mutex_);
        return flights_.size();
    }

    // Waits on the thread count rather than on flights_, because a thread still runs code after
    // its flight has left the map. Returns true at once when no thread is counted.
    bool waitUntilIdle(Duration limit) const {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, limit, [this] { return threads_ == 0; });
    }

private:
    // The common base lets one map hold flights with different answer types. The type is restored
    // by an unchecked static cast, so a key must be used with one T; callers ensure this with the
    // prefixes "reachable:" for bool and "target:" for RecordingTarget.
    struct FlightBase {
        virtual ~FlightBase() = default;
    };
    template <class T> struct Flight : FlightBase {
        // Guarded by mutex_ of the owning ProbeFlights. Whoever takes an entry out of this list,
        // finish() or leave(), is the one that settles its promise.
        std::vector<std::pair<std::uint64_t, Promise<T>>> waiters;
    };

    template <class T>
    void finish(const std::string& key, const std::shared_ptr<Flight<T>>& flight,
                const std::optional<T>& value, std::exception_ptr error);
    template <class T> void leave(const std::string& key, std::uint64_t waiter);
    // The last call a check thread makes on this object; the thread's own shared pointer keeps the
    // condition variable alive through the notification.
    void threadEnded() {
        {
            std::lock_guard lock(mutex_);
            --threads_;
        }
        idle_.notify_all();
    }

    // Guards the fields below and the waiter lists of the flights. Promises are settled after it
    // is released.
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    std::map<std::string, std::shared_ptr<FlightBase>> flights_;
    // Grows across all keys, so an id left over from a finished flight cannot match a waiter of a
    // later flight under the same key.
    std::uint64_t nextWaiter_ = 0;
    std::size_t threads_ = 0; // check threads not yet ended
};

// Looking up and filling the slot happen under one lock, so of several callers arriving together
// exactly one sees an empty slot and starts a thread; the others join its waiters.
template <class T>
void ProbeFlights::attach(const std::string& key, std::function<T()> work, Promise<T> promise) {
    std::shared_ptr<Flight<T>> started;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = ++nextWaiter_;
        // A new key gets a null entry here, which is filled below before the lock is released, so
        // no other thread meets a null flight.
        auto& slot = flights_[key];
        if (slot) {
            std::static_pointer_cast<Flight<T>>(slot)->waiters.emplace_back(id, promise);
        } else {
            started = std::make_shared<Flight<T>>();
            started->waiters.emplace_back(id, promise);
            slot = started;
        }
    }
    if (started) {
        {
            // Counted before the thread starts: if the thread counted itself, waitUntilIdle()
            // could report idle between the start and the count.
            std::lock_guard lock(mutex_);
            ++threads_;
        }
        try {
            // Detached because joining a check that hangs on a dead volume would hang the joining
            // thread too. The captured shared pointer keeps this object alive even when every
            // layout that used it is gone.
            std::thread([self = shared_from_this(), key, flight = started, work = std::move(work)]() mutable {
                // Exactly one of the two is set once the check has run: the value when it
                // returned, the error when it threw.
                std::optional<T> value;
                std::exception_ptr error;
                try {
                    value = work();
                } catch (...) {
                    error = std::current_exception();
                }
                work = nullptr; // what the check holds goes before the thread counts as ended
                // Waiters are answered before the thread counts as ended, so once waitUntilIdle()
                // returns true no answer is still being delivered by a check thread.
                self->finish<T>(key, flight, value, error);
                self->threadEnded();
            }).detach();
        } catch (...) {
            // No thread will ever answer this flight, so its waiters are rejected here, including
            // callers that joined after the slot was filled. The count raised above is taken back.
            finish<T>(key, started, std::nullopt, std::current_exception());
            threadEnded();
        }
    }
    // Holds no promise, so the waiter's cancellation state and its promise never keep each other alive.
    if (const CancelToken& token = promise.cancellation())
        token->addHandler([weak = weak_from_this(), key, id] {
            // Does nothing when the object is gone. If the answer has already been delivered,
            // leave() finds no entry with this id and returns.
            if (auto self = weak.lock())
                self->leave<T>(key, id);
        });
}

// Takes the waiters and removes the flight in one locked step, so a caller arriving afterwards
// starts a fresh check instead of joining a list nobody will read again.
template <class T>
void ProbeFlights::finish(const std::string& key, const std::shared_ptr<Flight<T>>& flight,
                          const std::optional<T>& value, std::exception_ptr error) {
    std::vector<std::pair<std::uint64_t, Promise<T>>> waiters;
    {
        std::lock_guard lock(mutex_);
        waiters.swap(flight->waiters);
        const auto it = flights_.find(key);
        // Erases only its own flight, so an entry that another check has put under the same key
        // would stay.
        if (it != flights_.end() && it->second == flight)
            flights_.erase(it);
    }
    // Settled without the lock, so code that runs when a promise is settled can call attach() or
    // leave() without deadlocking.
    for (const auto& [id, waiter] : waiters) {
        // Tests whether there is an answer, not what it says: a bool check that found false still
        // resolves its waiters with false.
        if (value)
            waiter.resolve(*value);
        else
            waiter.reject(error);
    }
}

// Removes one waiter and rejects its promise; the check itself keeps running for the others and
// stays joinable even with no waiter left. If finish() took the list first, the entry is not found
// and the promise is left to it.
template <class T> void ProbeFlights::leave(const std::string& key, std::uint64_t waiter) {
    std::optional<Promise<T>> left;
    {
        std::lock_guard lock(mutex_);
        const auto it = flights_.find(key);
        if (it == flights_.end())
            return;
        auto& waiters = std::static_pointer_cast<Flight<T>>(it->second)->waiters;
        const auto found = std::find_if(waiters.begin(), waiters.end(),
                                        [waiter](const auto& entry) { return entry.first == waiter; });
        if (found == waiters.end())
            return;
        // Moved out so that the rejection can happen after the lock is released.
        left = std::move(found->second);
        waiters.erase(found);
    }
    left->reject(CancellationError());
}

} // namespace detail

namespace {

constexpr std::string_view volumesFolder = "Volumes";
constexpr std::string_view writeTestPrefix = ".velnor-write-test-";
constexpr std::string_view testStorageFolder = "velnor-tests-storage";

// Inverse of lexicalComponents(); an empty list gives "/". The pieces must contain no "/", because
// appending an absolute piece with "/=" would discard everything before it.
std::filesystem::path joinComponents(const std::vector<std::string>& components) {
    std::filesystem::path out = "/";
    for (const auto& piece : components)
        out /= piece;
    return out;
}

std::filesystem::path lexicalFolder(const std::filesystem::path& path) {
    return StorageLocations::lexicalPath(path);
}

// Looks at the first component after dots are resolved: "/Volumes/Disk/rec" and "/Volumes" itself
// count, "/Volumes/../tmp" and "/Users/Volumes" do not. Touches no file, so it cannot hang.
bool isUnderVolumesFolder(const std::filesystem::path& path) {
    const auto components = StorageLocations::lexicalComponents(path.native());
    return !components.empty() && components.front() == volumesFolder;
}

// Lets a function that is not a coroutine return a Task for a value it already knows. The value is
// taken by copy or move, so the coroutine holds its own.
template <class T> Task<T> answerNow(T value) {
    co_return value;
}

// The answer of the check of `key`; the fallback when the wait ends without one (the caller's task
// was cancelled, or no thread could be started).
template <class T>
Task<T> checkAnswer(std::shared_ptr<detail::ProbeFlights> flights, std::string key, std::function<T()> work,
                    T fallback) {
    // An exception thrown by the check itself also arrives here as a rejection and becomes the
    // fallback, so awaiting this task yields an answer in those cases rather than an error.
    try {
        co_return co_await Promise<T>::await(
            [&](Promise<T> promise) { flights->attach<T>(key, std::move(work), std::move(promise)); });
    } catch (...) {
        co_return fallback;
    }
}

template <class T> Task<T> afterTimeout(Duration timeout, T answer) {
    co_await sleepFor(timeout);
    co_return answer;
}

// The check's answer when it comes within `timeout` on the caller's executor, else `timeoutAnswer`.
template <class T>
Task<T> checkWithin(std::shared_ptr<detail::ProbeFlights> flights, std::string key, std::function<T()> work,
                    Duration timeout, T timeoutAnswer) {
    // The time-out answer is also the fallback of the check, so a check that fails is reported
    // exactly like one that is late. Losing the race does not stop the check's thread.
    std::vector<Task<T>> racers;
    racers.push_back(checkAnswer<T>(std::move(flights), std::move(key), std::move(work), timeoutAnswer));
    racers.push_back(afterTimeout<T>(timeout, timeoutAnswer));
    co_return co_await firstOf(std::move(racers));
}

// Prefers the description of the program's own error type, since the text ends up inside a reason
// shown to the user.
std::string errorText(const std::exception& error) {
    if (const auto* ours = dynamic_cast<const Error*>(&error))
        return ours->description();
    return error.what();
}

// "~" and "~/..." name the home folder, "~name/..." that user's home; anything else is unchanged.
std::string expandTilde(const std::string& path, const std::filesystem::path& home) {
    if (path.empty() || path.front() != '~')
        return path;
    // For "~user/rec" the slash is at 5, so the name is the 4 characters after "~" and the rest is
    // "/rec". For "~/rec" the slash is at 1 and the name is empty, which selects the given home
    // folder.
    const std::size_t slash = path.find('/');
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    std::string base;
    if (user.empty()) {
        base = home.string();
    } else {
        // Backing storage for the strings of the entry: pw_dir points into it, so the folder is
        // copied into base before the buffer goes out of scope.
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        // getpwnam_r returns 0 with a null result for an unknown user, so both are tested. The
        // text then keeps its "~", which directoryURL() rejects as not absolute.
        if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
            !found->pw_dir)
            return path;
        base = found->pw_dir;
    }
    return base + rest;
}

// Stored recordings and the target check: the current folder when it is the default one or passes
// the write check, otherwise the default folder with the problem.
StorageLocations::RecordingTarget targetFor(const StorageLocations& locations,
                                            const std::filesystem::path& current,
                                            const std::filesystem::path& defaultFolder,
                                            FileSystem& fileSystem) {
    // The default folder is returned unchecked, even if it cannot be written to: there is no
    // further folder to fall back to.
    if (StorageLocations::samePath(current, defaultFolder, fileSystem))
        return {current, std::nullopt};
    // Not a pure question: writeProblem() creates a missing folder and writes a test file into it.
    if (auto problem = locations.writeProblem(current, fileSystem))
        return {defaultFolder, StorageLocations::RecordingTarget::Fallback{current, std::move(*problem)}};
    return {current, std::nullopt};
}

// A coroutine that takes the layout and the path by value, so both live in its frame while it
// waits. The file system is a plain pointer and must outlive the task.
Task<std::filesystem::path> locate(StorageLocations locations, std::filesystem::path file,
                                   FileSystem* fileSystem) {
    if (fileSystem->exists(file))
        co_return file;
    // Components as the platform counts them, the root "/" first.
    std::vector<std::string> components{"/"};
    for (auto& piece : StorageLocations::lexicalComponents(file.string()))
        components.push_back(std::move(piece));
    // The order decides which copy wins when the same name exists under several roots: the current
    // folder first, then the others as extraSweepDirectories() lists them.
    std::vector<std::filesystem::path> roots{locations.recordingsDirectory()};
    for (auto& extra : locations.extraSweepDirectories())
        roots.push_back(std::move(extra));

    // Per-day folders and name under a moved recordings folder first, then the name alone.
    for (const std::size_t depth : {std::size_t{4}, std::size_t{1}}) {
        // For "/x/rec/d1/d2/d3/a" there are 7 components with the root, so depth 4 gives
        // "d1/d2/d3/a" and depth 1 gives "a". "/x/y/a" has 4 and skips depth 4. Keeping depth
        // below the count also keeps the leading "/" out of the candidate, where appending it
        // would replace the root folder.
        if (depth >= components.size())
            continue;
        for (const auto& root : roots) {
            // Asked before exists() touches the root, which could block on a volume that hangs.
            // The question is repeated in the second pass, so a silent root can cost the time-out
            // twice.
            if (!co_await locations.isReachable(root))
                continue;
            std::filesystem::path candidate = root;
            for (std::size_t i = components.size() - depth; i < components.size(); ++i)
                candidate /= components[i];
            if (fileSystem->exists(candidate))
                co_return candidate;
        }
    }
    co_return file;
}

std::filesystem::path privateTemporary(const SystemFolders& folders) {
    // When no private temporary folder can be had, the caches folder takes its place instead of
    // the failure reaching the caller.
    try {
        return folders.temporary();
    } catch (...) {
        return folders.caches();
    }
}

} // namespace

std::string_view warningText(RecordingsFolderWarning warning) {
    switch (warning) {
    case RecordingsFolderWarning::documentsOrDesktop:
        return "Папка внутри «Документов» или «Рабочего стола»: macOS спросит доступ к этой папке, а при "
               "включённой синхронизации iCloud «Рабочий стол и Документы» записи уйдут в iCloud.";
    case RecordingsFolderWarning::iCloudDrive:
        return "Папка в iCloud Drive: записи будут синхронизироваться с iCloud.";
    case RecordingsFolderWarning::networkOrRemovableVolume:
        return "Папка на сетевом или съёмном диске. Если диск будет отключён, запись встречи не сможет "
               "сохраниться; Velnor будет писать в папку по умолчанию, пока диск недоступен.";
    }
    // Reached only by a value outside the enumeration. With no default case above, compilers can
    // warn when a new enumerator has no text.
    return {};
}

// Touches no file. Each call creates its own ProbeFlights, so checks are joined among copies of
// one layout but not between layouts constructed separately.
StorageLocations::StorageLocations(std::string folderName, std::filesystem::path supportBase,
                                   std::filesystem::path documentsBase, UserDefaults defaults,
                                   std::filesystem::path home, FileSystem& fileSystem,
                                   VolumeRoots& volumeRoots)
    : folderName_(std::move(folderName))
    , supportBase_(std::move(supportBase))
    , documentsBase_(std::move(documentsBase))
    , defaults_(std::move(defaults))
    , home_(std::move(home))
    , fileSystem_(&fileSystem)
    , volumeRoots_(&volumeRoots)
    , probes_(std::make_shared<detail::ProbeFlights>()) {}

StorageLocations StorageLocations::standardLayout(const SystemFolders& folders, bool runningTests,
                                                  std::string_view runComponent, std::string folderName,
                                                  UserDefaults defaults, FileSystem& fileSystem,
                                                  VolumeRoots& volumeRoots) {
    const std::filesystem::path home = folders.home();
    std::filesystem::path support;
    std::filesystem::path documents;
    if (runningTests) {
        // With the run component "run1" the data base becomes
        // "<temporary>/run1/velnor-tests-storage/support", so runs with different components do
        // not share files.
        const std::filesystem::path root = privateTemporary(folders) / runComponent / testStorageFolder;
        support = root / "support";
        documents = root / "documents";
    } else {
        support = folders.applicationSupport();
        // An empty path from the platform means it named no such folder; the usual place under the
        // home folder is used then, and likewise for Documents below.
        if (support.empty())
            support = home / "Library" / "Application Support";
        documents = folders.documents();
        if (documents.empty())
            documents = home / "Documents";
    }
    // The home folder is passed on unchanged in a test host too, so "~" in a stored path still
    // expands to the platform's home and not to the test root.
    return StorageLocations(std::move(folderName), std::move(support), std::move(documents),
                            std::move(defaults), home, fileSystem, volumeRoots);
}

const StorageLocations& StorageLocations::shared() {
    return SharedInstance<const StorageLocations>::get();
}

// Layout.

std::filesystem::path StorageLocations::internalDirectory() const {
    return supportBase_ / folderName_;
}

std::filesystem::path StorageLocations::defaultRecordingsDirectory() const {
    return internalDirectory() / "recordings";
}

std::filesystem::path StorageLocations::legacyDirectory() const {
    return documentsBase_ / folderName_;
}

std::filesystem::path StorageLocations::legacyRecordingsDirectory() const {
    return legacyDirectory() / "recordings";
}

// A stored value of another type, an empty text or a path that is not absolute after expansion
// counts as no custom folder, so recordingsDirectory() moves on to its next choice.
std::optional<std::filesystem::path> StorageLocations::customRecordingsDirectory() const {
    const auto stored = defaults_.object(std::string(recordingsFolderPathKey));
    if (!stored)
        return std::nullopt;
    const auto* text = stored->getIf<std::string>();
    if (!text)
        return std::nullopt;
    return directoryURL(*text);
}

// A custom folder hides the legacy flag, which matters only while no usable custom path is stored.
std::filesystem::path StorageLocations::recordingsDirectory() const {
    if (auto custom = customRecordingsDirectory())
        return *custom;
    if (legacyRecordingsInUse())
        return legacyRecordingsDirectory();
    return defaultRecordingsDirectory();
}

std::filesystem::path StorageLocations::migrationTargetDirectory() const {
    if (auto custom = customRecordingsDirectory())
        return *custom;
    return defaultRecordingsDirectory();
}

// The name must be relative: joining an absolute one would replace the data folder instead of
// extending it.
std::filesystem::path StorageLocations::queueFileURL(std::string_view name) const {
    return internalDirectory() / name;
}

std::filesystem::path StorageLocations::legacyQueueFileURL(std::string_view name) const {
    return legacyDirectory() / name;
}

std::filesystem::path StorageLocations::ensureInternalDirectory() const {
    const std::filesystem::path folder = internalDirectory();
    fileSystem_->createDirectory(folder, 0700);
    // Set again after creation because a folder that already existed may carry a wider mode than
    // the one passed above.
    fileSystem_->setPermissions(folder, 0700);
    return folder;
}

bool StorageLocations::internalFolderExists() const {
    return internalFolderExists(*fileSystem_);
}

bool StorageLocations::internalFolderExists(FileSystem& fileSystem) const {
    return fileSystem.exists(internalDirectory());
}

// Keys.

void StorageLocations::setRecordingsDirectory(const std::optional<std::filesystem::path>& folder) const {
    // With no folder given the comparison is skipped and no file is touched. Otherwise samePath()
    // resolves links and may block, which the overload below avoids.
    const std::filesystem::path chosen = folder.value_or(defaultRecordingsDirectory());
    setRecordingsDirectory(chosen, !folder || samePath(chosen, defaultRecordingsDirectory()));
}

void StorageLocations::setRecordingsDirectory(const std::filesystem::path& folder, bool isDefault) const {
    // The default is stored as the absence of the key, so it keeps following the layout's own
    // bases instead of being pinned to a path.
    if (isDefault)
        defaults_.remove(std::string(recordingsFolderPathKey));
    else
        defaults_.set(std::string(recordingsFolderPathKey), lexicalPath(folder));
    // Needed after both branches: with the path key removed and this flag still set,
    // recordingsDirectory() would return the legacy folder instead of the default one just chosen.
    defaults_.remove(std::string(legacyRecordingsInUseKey));
}

bool StorageLocations::legacyRecordingsInUse() const {
    return defaults_.boolForKey(std::string(legacyRecordingsInUseKey));
}

// Off is stored as an absent key, which boolForKey() reads as false.
void StorageLocations::setLegacyRecordingsInUse(bool on) const {
    if (on)
        defaults_.set(std::string(legacyRecordingsInUseKey), true);
    else
        defaults_.remove(std::string(legacyRecordingsInUseKey));
}

bool StorageLocations::legacyMigrationDone() const {
    return defaults_.boolForKey(std::string(legacyMigrationDoneKey));
}

// Affects two answers: extraSweepDirectories() stops offering the legacy recordings folder, and
// recordingsDirectory() no longer chooses it.
void StorageLocations::setLegacyMigrationDone() const {
    defaults_.set(std::string(legacyMigrationDoneKey), true);
    defaults_.remove(std::string(legacyRecordingsInUseKey));
}

namespace {

// An absent key gives an empty list, and elements that are not text are skipped. A later
// storeTexts() of the result therefore drops those elements from the stored array.
std::vector<std::string> storedTexts(const UserDefaults& defaults, std::string_view key) {
    std::vector<std::string> out;
    if (const auto array = defaults.arrayForKey(std::string(key)))
        for (const auto& element : *array)
            if (const auto* text = element.getIf<std::string>())
                out.push_back(*text);
    return out;
}

void storeTexts(UserDefaults& defaults, std::string_view key, const std::vector<std::string>& texts) {
    DefaultsArray array;
    for (const auto& text : texts)
        array.emplace_back(text);
    defaults.set(std::string(key), std::move(array));
}

} // namespace

std::vector<std::filesystem::path> StorageLocations::leftoverFolders() const {
    std::vector<std::filesystem::path> out;
    for (const auto& text : storedTexts(defaults_, leftoverRecordingFoldersKey))
        if (auto folder = directoryURL(text))
            out.push_back(std::move(*folder));
    return out;
}

void StorageLocations::addLeftoverFolder(const std::filesystem::path& folder) const {
    auto texts = storedTexts(defaults_, leftoverRecordingFoldersKey);
    // The same lexical form that is stored, so "/a/./b/" and "/a/b" are one entry. Links are not
    // resolved: two spellings through a link stay separate entries.
    const std::string key = lexicalPath(folder);
    if (std::find(texts.begin(), texts.end(), key) != texts.end())
        return;
    texts.push_back(key);
    storeTexts(defaults_, leftoverRecordingFoldersKey, texts);
}

void StorageLocations::removeLeftoverFolder(const std::filesystem::path& folder) const {
    auto texts = storedTexts(defaults_, leftoverRecordingFoldersKey);
    std::erase(texts, lexicalPath(folder));
    if (texts.empty())
        defaults_.remove(std::string(leftoverRecordingFoldersKey));
    else
        storeTexts(defaults_, leftoverRecordingFoldersKey, texts);
}

std::vector<std::filesystem::path> StorageLocations::extraSweepDirectories() const {
    // Starts with the current folder, so it is never offered as an extra one. When the current
    // folder is the default, the migration is done and there are no leftovers, the result is
    // empty.
    std::set<std::string> seen{lexicalPath(recordingsDirectory())};
    std::vector<std::filesystem::path> out;
    const auto offer = [&](const std::filesystem::path& folder) {
        // insert() reports whether the form was new, so the first offer of a folder fixes its
        // place in the order.
        if (seen.insert(lexicalPath(folder)).second)
            out.push_back(folder);
    };
    offer(defaultRecordingsDirectory());
    if (!legacyMigrationDone())
        offer(legacyRecordingsDirectory());
    for (const auto& folder : leftoverFolders())
        offer(folder);
    return out;
}

Task<std::filesystem::path> StorageLocations::locateRecordingFile(std::filesystem::path file) const {
    return locate(*this, std::move(file), fileSystem_);
}

Task<std::filesystem::path> StorageLocations::locateRecordingFile(std::filesystem::path file,
                                                                  FileSystem& fileSystem) const {
    return locate(*this, std::move(file), &fileSystem);
}

// Path forms.

std::optional<std::filesystem::path> StorageLocations::directoryURL(std::string_view storedPath,
                                                                    const std::filesystem::path& home) {
    const std::string trimmed = text::trimmed(storedPath, text::CharacterSet::whitespacesAndNewlines);
    if (trimmed.empty())
        return std::nullopt;
    const std::string expanded = expandTilde(trimmed, home);
    // Rejects relative texts and a "~name" that could not be expanded. With the home "/Users/u",
    // the text " ~/Rec/ " becomes "/Users/u/Rec/" and is returned as "/Users/u/Rec".
    if (expanded.empty() || expanded.front() != '/')
        return std::nullopt;
    return std::filesystem::path(lexicalPath(expanded));
}

std::optional<std::filesystem::path> StorageLocations::directoryURL(std::string_view storedPath) const {
    return directoryURL(storedPath, home_);
}

std::vector<std::string> StorageLocations::lexicalComponents(std::string_view path) {
    std::vector<std::string> kept;
    std::size_t start = 0;
    // The bound includes path.size() so the text after the last "/" is handled like the rest; it
    // is an empty piece, and skipped, when the path ends in "/". Then start passes the size and
    // the loop ends. "/a/./b/../c/" yields "a" and "c".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".")
            continue;
        if (piece == "..") {
            // A ".." with nothing before it is dropped, as "/.." is "/". A relative "../a"
            // therefore becomes "a", so callers that care must reject relative paths first.
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.emplace_back(piece);
    }
    return kept;
}

std::string StorageLocations::lexicalPath(const std::filesystem::path& path) {
    const auto components = lexicalComponents(path.native());
    if (components.empty())
        return "/";
    std::string out;
    for (const auto& piece : components) {
        out += '/';
        out += piece;
    }
    return out;
}

// Walks up from the full path until something exists, resolves links in that part and puts the
// rest back. If "/a/link" leads to "/b" and nothing exists below it, "/a/link/x/y" gives "/b/x/y".
// Dots are removed before links are followed, so ".." after a link drops the link's name, not a
// folder at its target.
std::string StorageLocations::canonicalPath(const std::filesystem::path& path, FileSystem& fileSystem) {
    auto existing = lexicalComponents(path.native());
    std::vector<std::string> missing;
    while (!existing.empty() && !fileSystem.exists(joinComponents(existing))) {
        // Inserted at the front because the walk meets the last component first; the pieces end up
        // in path order.
        missing.insert(missing.begin(), existing.back());
        existing.pop_back();
    }
    std::filesystem::path resolved = joinComponents(existing);
    try {
        resolved = fileSystem.realPath(resolved);
    } catch (...) {
        // An ancestor that cannot be resolved keeps its spelling.
    }
    for (const auto& piece : missing)
        resolved /= piece;
    return resolved.string();
}

std::string StorageLocations::canonicalPath(const std::filesystem::path& path) const {
    return canonicalPath(path, *fileSystem_);
}

// Works for folders that do not exist yet, because their nearest existing ancestors are resolved.
// Touches the file system for both paths and may block.
bool StorageLocations::samePath(const std::filesystem::path& a, const std::filesystem::path& b,
                                FileSystem& fileSystem) {
    return canonicalPath(a, fileSystem) == canonicalPath(b, fileSystem);
}

bool StorageLocations::samePath(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return samePath(a, b, *fileSystem_);
}

bool StorageLocations::isInside(std::string_view path, std::string_view parent) {
    const auto inner = lexicalComponents(path);
    const auto outer = lexicalComponents(parent);
    // The size test must come first: std::equal reads as many components from inner as outer has.
    // Comparing whole components keeps "/a/bc" out of "/a/b", and an empty parent, "/", contains
    // everything.
    return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::string StorageLocations::displayPath(const std::filesystem::path& path,
                                          const std::filesystem::path& home) {
    const std::string p = lexicalPath(path);
    const std::string h = lexicalPath(home);
    if (p == h)
        return "~";
    // The added "/" stops the home "/Users/a" from matching "/Users/ab". "/Users/a/Rec" becomes
    // "~/Rec".
    if (p.starts_with(h + "/"))
        return "~" + p.substr(h.size());
    return p;
}

// Volumes and checks.

bool StorageLocations::mayBeOnAnotherVolume(const std::filesystem::path& folder) const {
    if (isUnderVolumesFolder(folder))
        return true;
    return volumeRoots_->volumeOf(lexicalFolder(folder)).has_value();
}

Task<bool> StorageLocations::isReachable(std::filesystem::path folder, Duration timeout) const {
    // Folders on the startup volume are answered without a thread or a look at the disk, so true
    // here does not mean that the folder exists.
    if (!mayBeOnAnotherVolume(folder))
        return answerNow(true);
    const std::filesystem::path path = lexicalFolder(folder);
    // "/Volumes/<name>" without its disk cannot hold the folder. Under the other mount roots a folder
    // may well exist with nothing mounted there (an ordinary local folder), so those are probed.
    if (const auto volume = volumeRoots_->volumeOf(path);
        volume && !volume->mounted && isUnderVolumesFolder(volume->root))
        return answerNow(false);
    // The probe captures this pointer and the path but not the layout, since it may still run
    // after the layout has been destroyed.
    FileSystem* fileSystem = fileSystem_;
    std::function<bool()> probe = [fileSystem, path] { return fileSystem->exists(path); };
    // The lexical path in the key lets callers with different spellings, such as "/Volumes/D/rec"
    // and "/Volumes/D/./rec", join one probe.
    return checkWithin<bool>(probes_, "reachable:" + path.string(), std::move(probe), timeout, false);
}

std::optional<std::string> StorageLocations::writeProblem(const std::filesystem::path& folder) const {
    return writeProblem(folder, *fileSystem_);
}

std::optional<std::string> StorageLocations::writeProblem(const std::filesystem::path& folder,
                                                          FileSystem& fileSystem) const {
    const std::filesystem::path path = lexicalFolder(folder);

    // A disk that is not connected: creating the folder would re-create it on the local disk. With
    // nothing mounted, a folder that exists is an ordinary local one ("/mnt/recordings"), not a
    // missing disk; only a folder that is not there counts as lying on the absent volume.
    if (const auto volume = volumeRoots_->volumeOf(path)) {
        bool connected = volume->mounted;
        // A mount listed under "/Volumes" counts as connected only if its root is also present;
        // the listing alone is not enough there.
        if (connected && isUnderVolumesFolder(volume->root))
            connected = fileSystem.exists(volume->root);
        // Second chance for the folder itself, tried when the volume did not count as connected.
        if (!connected)
            connected = fileSystem.exists(path);
        if (!connected)
            return "диск «" + volume->name + "» не подключён";
    }

    // Reached only with the volume connected or the folder present, so creating a missing folder
    // below cannot plant one in place of an absent disk.
    if (fileSystem.exists(path)) {
        bool isFolder = true;
        try {
            isFolder = fileSystem.stat(path).isDirectory();
        } catch (...) {
            // Gone or unreadable since: the write test below tells.
        }
        if (!isFolder)
            return std::string("по этому пути лежит файл, а не папка");
    } else {
        try {
            fileSystem.createDirectory(path, 0755);
        } catch (const std::exception& error) {
            return "папку не удалось создать (" + errorText(error) + ")";
        }
    }

    // A fresh UUID in the name keeps concurrent checks of one folder from touching each other's
    // file.
    const std::filesystem::path testFile = path / (std::string(writeTestPrefix) + Uuid::random().toString());
    try {
        // The length is given because a string_view built from the bare literal would stop at the
        // zero byte and be empty; one real byte has to be stored for the test to pass.
        fileSystem.writeAtomically(testFile, std::string_view("\0", 1), 0600);
    } catch (const std::exception& error) {
        return "в папку нельзя записывать (" + errorText(error) + ")";
    }
    try {
        fileSystem.remove(testFile);
    } catch (...) {
        // A test file left behind does no harm.
    }
    return std::nullopt;
}

// The tests are independent, so one folder can earn several warnings, in this order. Containment
// is lexical, so links must already be resolved in both paths; the member overload does that.
std::vector<RecordingsFolderWarning> StorageLocations::warnings(std::string_view path, std::string_view home,
                                                                const VolumeTraits& volume) {
    const std::string base(home);
    std::vector<RecordingsFolderWarning> out;
    if (isInside(path, base + "/Documents") || isInside(path, base + "/Desktop"))
        out.push_back(RecordingsFolderWarning::documentsOrDesktop);
    if (isInside(path, base + "/Library/Mobile Documents"))
        out.push_back(RecordingsFolderWarning::iCloudDrive);
    if (volume.isNetworkOrRemovable())
        out.push_back(RecordingsFolderWarning::networkOrRemovableVolume);
    return out;
}

// A folder not created yet has no volume of its own to ask about, so the nearest existing ancestor
// stands for it. Links are resolved because a link can lead to another volume.
VolumeTraits StorageLocations::volumeTraits(const std::filesystem::path& folder) const {
    auto existing = lexicalComponents(folder.native());
    while (!existing.empty() && !fileSystem_->exists(joinComponents(existing)))
        existing.pop_back();
    std::filesystem::path path = joinComponents(existing);
    try {
        path = fileSystem_->realPath(path);
    } catch (...) {
        // Its own spelling names the volume well enough.
    }
    try {
        return volumeRoots_->traits(path);
    } catch (...) {
        // Traits that cannot be read become default ones, so a failure here does not stop the
        // folder from being judged by its path.
        return {};
    }
}

std::vector<RecordingsFolderWarning> StorageLocations::warnings(const std::filesystem::path& folder,
                                                                const std::filesystem::path& home) const {
    // The volume query gets the folder as given because it finds the ancestor and resolves links
    // itself.
    return warnings(canonicalPath(folder), canonicalPath(home), volumeTraits(folder));
}

// Recording target.

StorageLocations::RecordingTarget StorageLocations::resolveRecordingTargetNow() const {
    return resolveRecordingTargetNow(*fileSystem_);
}

StorageLocations::RecordingTarget StorageLocations::resolveRecordingTargetNow(FileSystem& fileSystem) const {
    return targetFor(*this, recordingsDirectory(), defaultRecordingsDirectory(), fileSystem);
}

Task<StorageLocations::RecordingTarget> StorageLocations::resolveRecordingTarget(Duration timeout) const {
    // Both folders are fixed on the calling thread, so a preference changed while the check runs
    // does not alter which folder the answer is about.
    const std::filesystem::path current = recordingsDirectory();
    const std::filesystem::path defaultFolder = defaultRecordingsDirectory();
    // Spelled as the default folder: nothing to check, nothing to wait for. Other spellings of it
    // (through links) are found by the check itself, which may touch a hung volume.
    if (lexicalPath(current) == lexicalPath(defaultFolder))
        return answerNow(RecordingTarget{current, std::nullopt});
    // Built in advance because it serves both as the time-out answer and as the fallback of a
    // failed check; a check that throws is therefore also reported as not responding.
    RecordingTarget late{defaultFolder, RecordingTarget::Fallback{current, std::string(notRespondingReason)}};
    // Captures a copy of the layout, since the check may outlive the object it was called on. That
    // copy also holds the shared ProbeFlights, which is released when the thread clears its work.
    std::function<RecordingTarget()> check = [self = *this, current, defaultFolder] {
        return targetFor(self, current, defaultFolder, self.fileSystem());
    };
    // The key names only the current folder, so a caller that joins gets the target worked out for
    // the first caller. The "target:" prefix keeps it apart from a reachability probe of the same
    // path, whose answer has another type.
    return checkWithin<RecordingTarget>(probes_, "target:" + lexicalPath(current), std::move(check), timeout,
                                        std::move(late));
}

std::size_t StorageLocations::probesInFlight() const {
    return probes_->inFlight();
}

// Starts nothing and cancels nothing: a check begun during the wait is waited for too, and after a
// false result the threads still run.
bool StorageLocations::waitUntilNoProbes(Duration limit) const {
    return probes_->waitUntilIdle(limit);
}

} // namespace velnor
