#include "Services/Log/VelLogWriter.hpp"

#include "Services/Log/DiagnosticsScrubber.hpp"
#include "Services/Settings/StandardUserDefaults.hpp"
#include "Support/Dates.hpp"
#include "Support/Files.hpp"
#include "Support/Gzip.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <future>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velnor {

namespace {

namespace ch = std::chrono;

constexpr std::array<std::string_view, 10> kPersonalKeys = {
    "title", "meetingTitle", "userName",    "name",       "participants",
    "email", "token",        "deviceToken", "transcript", "text"};

// Lower case; a key that contains one of these in any case holds a secret.
constexpr std::array<std::string_view, 6> kSecretWords = {"token",  "secret", "password",
                                                          "passwd", "cookie", "authorization"};

constexpr std::size_t kLegacyPrefixCharacters = 48;

constexpr std::string_view kRedacted = "\"<redacted>\"";

// A drain writes what it has once the batch is this large, and keeps room for this many records
// between drains.
constexpr std::size_t kBatchBytes = 1 << 20;
constexpr std::size_t kKeptRecords = 4096;

LogLevel systemLogLevel(VelLog::Level level) {
    switch (level) {
    case VelLog::Level::trace:
    case VelLog::Level::debug:
        return LogLevel::debug;
    case VelLog::Level::info:
        return LogLevel::info;
    case VelLog::Level::warn:
    case VelLog::Level::error:
    case VelLog::Level::fault:
        return LogLevel::error;
    }
    return LogLevel::error;
}

// "60" for whole seconds, otherwise the decimal form without trailing zeros.
std::string secondsText(Duration duration) {
    const double value = toSeconds(duration);
    if (value == static_cast<double>(static_cast<long long>(value)))
        return std::to_string(static_cast<long long>(value));
    std::string text = std::to_string(value);
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    return text;
}

bool itemExists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void removeFile(const std::filesystem::path& path) {
    ::unlink(path.c_str());
}

// Narrows a file an older version left readable by others; never follows a link.
void narrowToOwner(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
        ::fchmod(fd, 0600);
    ::close(fd);
}

bool containsSecretWord(std::string_view key) {
    const bool ascii =
        std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii)
        return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                           [key](std::string_view word) { return text::containsIgnoringCase(key, word); });
    std::array<char, 64> buffer{};
    std::string lower;
    std::string_view folded;
    if (key.size() <= buffer.size()) {
        std::transform(key.begin(), key.end(), buffer.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        folded = std::string_view(buffer.data(), key.size());
    } else {
        lower = text::lowercased(key);
        folded = lower;
    }
    return std::any_of(kSecretWords.begin(), kSecretWords.end(), [folded](std::string_view word) {
        return folded.find(word) != std::string_view::npos;
    });
}

// MARK: Line encoding

// What a byte needs inside a JSON string: nothing, an escape, or a UTF-8 check.
enum ByteClass : unsigned char { plain, escaped, multibyte };

constexpr std::array<ByteClass, 256> makeByteClasses() {
    std::array<ByteClass, 256> classes{};
    for (int c = 0; c < 256; ++c)
        classes[c] = c < 0x20 || c == '"' || c == '\\' || c == '/' ? escaped : c < 0x80 ? plain : multibyte;
    return classes;
}
constexpr auto kByteClasses = makeByteClasses();

// Length of the well-formed UTF-8 sequence that starts `s`; 0 when ill-formed, with `skip` the bytes
// of its maximal ill-formed part (replaced by one U+FFFD, as the JSON encoder does).
std::size_t wellFormedLength(std::string_view s, std::size_t& skip) {
    const auto lead = static_cast<unsigned char>(s[0]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    if (lead == 0xE0)
        low = 0xA0;
    else if (lead == 0xED)
        high = 0x9F;
    else if (lead == 0xF0)
        low = 0x90;
    else if (lead == 0xF4)
        high = 0x8F;
    skip = 1;
    for (std::size_t i = 1; i < length; ++i, low = 0x80, high = 0xBF) {
        const auto c = i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
        if (c < low || c > high) {
            skip = i;
            return 0;
        }
    }
    return length;
}

// `text` as a JSON string the way the log's lines are written: "/" as "\/", non-ASCII raw, invalid
// UTF-8 as U+FFFD. Runs of ordinary bytes are copied whole.
void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() && kByteClasses[static_cast<unsigned char>(text[run])] == plain)
            ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size())
            break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (kByteClasses[c] == multibyte) {
            std::size_t skip = 1;
            const std::size_t length = wellFormedLength(text.substr(i), skip);
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                i += skip;
            } else {
                out.append(text.data() + i, length);
                i += length;
            }
            continue;
        }
        const char escapes[] = {'b', 't', 'n', 0, 'f', 'r'};
        out += '\\';
        if (c == '"' || c == '\\' || c == '/')
            out += static_cast<char>(c);
        else if (c >= '\b' && c <= '\r' && escapes[c - '\b'] != 0)
            out += escapes[c - '\b'];
        else {
            out += "u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
        ++i;
    }
    out += '"';
}

// The "ts" text: the part up to the seconds is formatted once per second.
class TimestampText {
public:
    void append(std::string& out, Date date) {
        const auto whole = ch::floor<ch::seconds>(date);
        if (!valid_ || whole != second_) {
            prefix_ = formatIso8601(whole);
            prefix_.pop_back(); // its "Z"
            second_ = whole;
            valid_ = true;
        }
        const auto millis = static_cast<int>(ch::duration_cast<ch::milliseconds>(date - whole).count());
        out += prefix_;
        const char tail[] = {'.', static_cast<char>('0' + millis / 100),
                             static_cast<char>('0' + millis / 10 % 10), static_cast<char>('0' + millis % 10),
                             'Z'};
        out.append(tail, sizeof tail);
    }

private:
    bool valid_ = false;
    ch::time_point<ch::system_clock, ch::seconds> second_;
    std::string prefix_;
};

} // namespace

// Everything below the inbox is touched only on the writer's queue, except `archives`, which has its
// own lock.
struct VelLogWriter::State {
    // A record as handed over, stamped with the time of the call.
    struct Record {
        VelLog::Category category;
        VelLog::Level level;
        std::string event;
        VelLog::Context context;
        Date ts;
    };

    struct Window {
        Date start;
        int count = 0;
        int suppressed = 0;
        VelLog::Level level = VelLog::Level::info;
        VelLog::Category category = VelLog::Category::system;
    };

    // Work on the numbered archives, done on the archive queue; a rotation that finds some of it not
    // done yet does it first itself, so the files never move under a compression.
    struct Archives {
        std::mutex mutex;
        bool migrationPending = false;
        bool compressionPending = false;
    };

    const std::optional<std::filesystem::path> file;
    const Limits limits;
    Clock* const clock;
    Executor* const queue;
    Executor* const archiveQueue;
    LogSink* const sinkOverride;
    const WriteFunction writeFn;
    const SyncFunction syncFn;
    std::weak_ptr<State> self;

    // Records handed over and not yet taken by a drain; a drain is posted when it stops being empty.
    std::mutex inboxMutex;
    std::vector<Record> inbox;

    Archives archives;

    // Reused from drain to drain so that steady logging allocates little.
    std::vector<Record> taken;
    std::string key;
    std::string batch;
    LogEntry mirrorEntry{"com.velnor.app", "VelLog", LogLevel::info, "%{public}s.%{public}s", {}, {}};
    TimestampText timestamps;

    int fd = -1;
    std::uint64_t size = 0;
    // The file does not end with a line feed (a cut-off write, ours or an earlier process's): the next
    // line starts with one so that two records never share a line.
    bool partial = false;
    std::optional<Date> batchSync; // the batch holds an error record logged then
    std::optional<Date> lastSync;
    bool syncScheduled = false;
    std::optional<Date> lastIdentityCheck;
    bool migratedArchives = false;
    std::map<std::string, Window, std::less<>> windows;
    std::optional<Date> lastSweep;

    State(const Options& options, Clock& clk, Executor& q, Executor& archiveQ)
        : file(options.file)
        , limits(options.limits)
        , clock(&clk)
        , queue(&q)
        , archiveQueue(&archiveQ)
        , sinkOverride(options.systemLogSink)
        , writeFn(options.write)
        , syncFn(options.sync) {}

    ~State() { closeFile(); }

    // Any thread.
    void enqueue(Record record) {
        bool first = false;
        {
            std::lock_guard lock(inboxMutex);
            first = inbox.empty();
            inbox.push_back(std::move(record));
        }
        if (first)
            queue->post([weak = self] {
                if (auto state = weak.lock())
                    state->drain();
            });
    }

    void drain() {
        {
            std::lock_guard lock(inboxMutex);
            taken.swap(inbox);
        }
        for (Record& record : taken) {
            process(record);
            // A long backlog goes out in pieces, so it never sits in memory twice over.
            if (batch.size() >= kBatchBytes)
                writeBatch();
        }
        taken.clear();
        if (taken.capacity() > kKeptRecords)
            taken.shrink_to_fit();
        writeBatch();
    }

    void process(Record& record) {
        sweepIfDue(record.ts);
        key.clear();
        appendRateKey(key, record.category, record.event, record.context);
        if (!admit(key, record.category, record.level, record.ts))
            return;
        mirror(record);
        if (!file)
            return;
        const std::size_t start = batch.size();
        encode(batch, record.ts, record.level, record.category, record.event, record.context, true);
        append(start, record.level, record.ts);
    }

    // The system log gets category and event only; nothing is formatted for a sink that drops the level.
    void mirror(const Record& record) {
        LogSink& sink = sinkOverride != nullptr ? *sinkOverride : defaultLogSink();
        const LogLevel level = systemLogLevel(record.level);
        if (!sink.accepts(level))
            return;
        mirrorEntry.level = level;
        mirrorEntry.text.assign(toString(record.category)).append(".").append(record.event);
        mirrorEntry.revealed = mirrorEntry.text;
        sink.write(mirrorEntry);
    }

    // One line appended to `line`, without its line feed: keys sorted, context values redacted or
    // scrubbed when `sanitizing`, no "context" for an empty one.
    void encode(std::string& line, Date ts, VelLog::Level level, VelLog::Category category,
                std::string_view event, const VelLog::Context& context, bool sanitizing) {
        line += "{\"category\":\"";
        line += toString(category);
        line += '"';
        if (!context.empty()) {
            line += ",\"context\":{";
            bool first = true;
            for (const auto& [name, value] : context) {
                if (!first)
                    line += ',';
                first = false;
                appendJsonString(line, name);
                line += ':';
                if (!sanitizing)
                    appendJsonString(line, value);
                else if (isPersonalKey(name))
                    line += kRedacted;
                else
                    appendJsonString(line, DiagnosticsScrubber::scrubForLog(value));
            }
            line += '}';
        }
        line += ",\"event\":";
        appendJsonString(line, event);
        line += ",\"level\":\"";
        line += toString(level);
        line += "\",\"ts\":\"";
        timestamps.append(line, ts);
        line += "\"}";
    }

    // MARK: Rate windows

    bool admit(const std::string& rateKey, VelLog::Category category, VelLog::Level level, Date ts) {
        auto found = windows.find(rateKey);
        if (found != windows.end()) {
            Window& window = found->second;
            if (window.start <= ts && ts - window.start < limits.window) {
                if (window.count >= limits.perWindow) {
                    ++window.suppressed;
                    return false;
                }
                ++window.count;
                return true;
            }
            if (window.suppressed > 0)
                writeRepeated(rateKey, window, ts);
            window = Window{ts, 1, 0, level, category};
            return true;
        }
        windows.emplace(rateKey, Window{ts, 1, 0, level, category});
        return true;
    }

    void sweepIfDue(Date ts) {
        if (lastSweep && ts >= *lastSweep && ts - *lastSweep < ch::seconds(1))
            return;
        lastSweep = ts;
        for (auto it = windows.begin(); it != windows.end();) {
            if (it->second.start <= ts && ts - it->second.start >= limits.window) {
                if (it->second.suppressed > 0)
                    writeRepeated(it->first, it->second, ts);
                it = windows.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The summary of what a window held back; not limited, scrubbed or mirrored itself.
    void writeRepeated(const std::string& rateKey, const Window& window, Date ts) {
        if (!file)
            return;
        const std::size_t start = batch.size();
        encode(batch, ts, window.level, window.category, "eventRepeated",
               VelLog::Context{{"of", rateKey},
                               {"times", std::to_string(window.suppressed)},
                               {"withinSeconds", secondsText(limits.window)}},
               false);
        append(start, window.level, ts);
    }

    // MARK: The file

    // Ends the line encoded at the batch's end, from `start`. What the batch held before it is written
    // first when the file changes under it (moved away, or rotated).
    void append(std::size_t start, VelLog::Level level, Date ts) {
        batch += '\n';
        const std::size_t length = batch.size() - start;
        if (!migratedArchives) {
            migratedArchives = true;
            {
                std::lock_guard lock(archives.mutex);
                archives.migrationPending = true;
            }
            postArchiveWork();
        }
        if (identityChangedIfDue(ts)) {
            writeOut(start);
            closeFile();
            start = 0;
        }
        const std::uint64_t pending = size + start;
        if (pending != 0 && pending + length + (start == 0 && partial ? 1 : 0) > limits.maxFileBytes) {
            writeOut(start);
            start = 0;
            rotate();
        }
        if (fd < 0 && !openFile()) {
            batch.resize(start);
            return;
        }
        if (start == 0 && partial)
            batch.insert(batch.begin(), '\n');
        if (level >= VelLog::Level::error)
            batchSync = ts;
    }

    void writeBatch() { writeOut(batch.size()); }

    // The first `length` bytes of the batch with as few write calls as the file takes; whatever a
    // failed call leaves is lost. They leave the batch either way.
    void writeOut(std::size_t length) {
        if (length == 0)
            return;
        std::size_t done = 0;
        while (done < length) {
            ssize_t written;
            do {
                errno = 0;
                written = writeFn ? writeFn(fd, batch.data() + done, length - done)
                                  : ::write(fd, batch.data() + done, length - done);
            } while (written < 0 && errno == EINTR);
            if (written <= 0)
                break;
            done += static_cast<std::size_t>(written);
        }
        if (done > 0) {
            size += done;
            partial = batch[done - 1] != '\n';
        }
        batch.erase(0, length);
        if (batchSync) {
            syncSoon(*batchSync);
            batchSync.reset();
        }
    }

    bool openFile() {
        const std::filesystem::path& path = *file;
        const int flags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        int opened = ::open(path.c_str(), flags, 0600);
        if (opened < 0 && errno == ENOENT) {
            // The folder went away under us.
            ensureFolder();
            opened = ::open(path.c_str(), flags, 0600);
        }
        if (opened < 0)
            return false;
        struct stat info {};
        if (::fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(opened);
            return false;
        }
        // A file left by an older version may be readable by others.
        if ((info.st_mode & 077) != 0)
            ::fchmod(opened, 0600);
        fd = opened;
        size = static_cast<std::uint64_t>(info.st_size);
        partial = false;
        if (size > 0) {
            char last = '\n';
            if (::pread(fd, &last, 1, info.st_size - 1) == 1)
                partial = last != '\n';
        }
        return true;
    }

    void ensureFolder() {
        try {
            createOwnerOnlyDirectory(file->parent_path());
        } catch (const std::exception&) {
            // Opening the file then fails and the record is dropped.
        }
    }

    void closeFile() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        size = 0;
        partial = false;
    }

    // True when the open file is no longer the one at the path (moved away or deleted): what the batch
    // holds still goes to it, the next line to a file opened (or created) at the path.
    bool identityChangedIfDue(Date ts) {
        if (fd < 0)
            return false;
        if (lastIdentityCheck && ts >= *lastIdentityCheck &&
            ts - *lastIdentityCheck < limits.identityCheckInterval)
            return false;
        lastIdentityCheck = ts;
        struct stat open {
        }, atPath{};
        return !(::fstat(fd, &open) == 0 && ::lstat(file->c_str(), &atPath) == 0 &&
                 open.st_dev == atPath.st_dev && open.st_ino == atPath.st_ino);
    }

    // MARK: Archives

    // While the archive queue is compressing, the file is not rotated but grows on until the next line
    // finds the queue done: the writer never waits for a compression.
    void rotate() {
        const std::filesystem::path& path = *file;
        {
            std::unique_lock lock(archives.mutex, std::try_to_lock);
            if (!lock.owns_lock())
                return;
            closeFile();
            doArchiveWork();
            const int last = std::max(1, limits.maxArchives);
            removeFile(archivePath(path, last, true));
            removeFile(archivePath(path, last, false));
            for (int number = last - 1; number >= 1; --number) {
                for (bool gz : {true, false}) {
                    auto from = archivePath(path, number, gz);
                    if (itemExists(from))
                        ::rename(from.c_str(), archivePath(path, number + 1, gz).c_str());
                }
            }
            const auto first = archivePath(path, 1, false);
            removeFile(first);
            // A failed move leaves the file where it is; the next line goes into it again.
            if (::rename(path.c_str(), first.c_str()) != 0)
                return;
            archives.compressionPending = true;
        }
        postArchiveWork();
    }

    void postArchiveWork() {
        archiveQueue->post([weak = self] {
            if (auto state = weak.lock()) {
                std::lock_guard lock(state->archives.mutex);
                state->doArchiveWork();
            }
        });
    }

    // Under archives.mutex, on whichever queue comes first.
    void doArchiveWork() {
        if (archives.migrationPending) {
            archives.migrationPending = false;
            migrateLegacyArchives();
        }
        if (archives.compressionPending) {
            archives.compressionPending = false;
            compress(archivePath(*file, 1, false), archivePath(*file, 1, true));
        }
    }

    // An uncompressed archive stays when it cannot be compressed; it moves up with later rotations.
    static void compress(const std::filesystem::path& from, const std::filesystem::path& to) {
        try {
            atomicReplace(to, Gzip::compress(readFile(from)), 0600);
            removeFile(from);
        } catch (const std::exception&) {
        }
    }

    // Archives that an earlier run left uncompressed, or readable by others.
    void migrateLegacyArchives() {
        const std::filesystem::path& path = *file;
        for (int number = 1; number <= limits.maxArchives; ++number) {
            auto plain = archivePath(path, number, false);
            auto gz = archivePath(path, number, true);
            if (itemExists(plain)) {
                if (itemExists(gz))
                    removeFile(plain);
                else
                    compress(plain, gz);
            }
            narrowToOwner(plain);
            narrowToOwner(gz);
        }
    }

    // MARK: Durability

    // At most one fsync per interval; a record inside the interval is synced when it ends.
    void syncSoon(Date ts) {
        if (!lastSync || ts < *lastSync || ts - *lastSync >= limits.syncInterval) {
            syncNow(ts);
            return;
        }
        if (syncScheduled)
            return;
        syncScheduled = true;
        const Duration delay = limits.syncInterval - ch::duration_cast<Duration>(ts - *lastSync);
        queue->postAfter(delay, [weak = self] {
            if (auto state = weak.lock()) {
                state->syncScheduled = false;
                state->syncNow(state->clock->now());
            }
        });
    }

    void syncNow(Date ts) {
        if (fd < 0)
            return;
        if (syncFn)
            syncFn(fd);
        else
            ::fsync(fd);
        lastSync = ts;
    }

    static void appendRateKey(std::string& out, VelLog::Category category, std::string_view event,
                              const VelLog::Context& context) {
        out += toString(category);
        if (event == "legacy") {
            if (auto msg = context.find("msg"); msg != context.end()) {
                std::string_view message = msg->second;
                message = message.substr(0, message.find_first_of(":( "));
                out += ".legacy:";
                out += text::graphemePrefix(message, kLegacyPrefixCharacters);
                return;
            }
        }
        out += '.';
        out += event;
    }
};

namespace {

// The user defaults the debug switch reads: the given ones, else the standard ones if installed.
std::unique_ptr<VelLog::DebugSwitch> makeDebugSwitch(const std::optional<UserDefaults>& given, Clock& clock) {
    if (given)
        return std::make_unique<VelLog::DebugSwitch>(*given, clock);
    if (const UserDefaults* standard = StandardUserDefaultsInstance::find())
        return std::make_unique<VelLog::DebugSwitch>(*standard, clock);
    return nullptr;
}

void createLogFolder(const std::optional<std::filesystem::path>& file) {
    if (!file)
        return;
    try {
        createOwnerOnlyDirectory(file->parent_path());
    } catch (const std::exception&) {
        // Every open then fails and records are only mirrored.
    }
}

} // namespace

VelLogWriter::VelLogWriter(Options options, Clock& clock, Executor& queue)
    : file_(options.file)
    , limits_(options.limits)
    , debugSwitch_(makeDebugSwitch(options.defaults, clock))
    , clock_(clock)
    , queue_(&queue)
    , state_(std::make_shared<State>(options, clock, queue,
                                     options.archiveQueue != nullptr ? *options.archiveQueue : queue)) {
    state_->self = state_;
    createLogFolder(file_);
}

VelLogWriter::VelLogWriter(Options options, Clock& clock, std::string queueLabel)
    : file_(options.file)
    , limits_(options.limits)
    , debugSwitch_(makeDebugSwitch(options.defaults, clock))
    , clock_(clock)
    , ownQueue_(std::make_unique<SerialQueue>(queueLabel, Priority::utility))
    , ownArchiveQueue_(options.archiveQueue != nullptr
                           ? nullptr
                           : std::make_unique<SerialQueue>(queueLabel + ".archives", Priority::background))
    , queue_(ownQueue_.get())
    , state_(std::make_shared<State>(options, clock, *ownQueue_,
                                     options.archiveQueue != nullptr ? *options.archiveQueue
                                                                     : *ownArchiveQueue_)) {
    state_->self = state_;
    createLogFolder(file_);
}

VelLogWriter::~VelLogWriter() {
    // An own queue writes what is still queued before its thread ends; the rotations that writes then
    // finish their compression on the archive queue, which goes next.
    ownQueue_.reset();
    ownArchiveQueue_.reset();
}

bool VelLogWriter::accepts(VelLog::Level level) const {
    if (level >= VelLog::Level::info)
        return true;
    return debugSwitch_ && debugSwitch_->isOn();
}

void VelLogWriter::log(VelLog::Category category, VelLog::Level level, std::string_view event,
                       VelLog::Context context) {
    if (!accepts(level))
        return;
    state_->enqueue(State::Record{category, level, std::string(event), std::move(context), clock_.now()});
}

bool VelLogWriter::flush(Duration timeout) {
    if (queue_->isCurrent())
        return false;
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // Posted after the drain of every record handed over so far.
    queue_->post([done] { done->set_value(); });
    return future.wait_for(timeout) == std::future_status::ready;
}

std::string VelLogWriter::rateKey(VelLog::Category category, std::string_view event,
                                  const VelLog::Context& context) {
    std::string key;
    State::appendRateKey(key, category, event, context);
    return key;
}

bool VelLogWriter::isPersonalKey(std::string_view key) {
    return std::find(kPersonalKeys.begin(), kPersonalKeys.end(), key) != kPersonalKeys.end() ||
           containsSecretWord(key);
}

std::optional<VelLog::Context> VelLogWriter::sanitize(const VelLog::Context& context) {
    if (context.empty())
        return std::nullopt;
    VelLog::Context result;
    for (const auto& [key, value] : context)
        result.emplace(key, isPersonalKey(key) ? std::string("<redacted>")
                                               : DiagnosticsScrubber::scrubForLog(value));
    return result;
}

std::filesystem::path VelLogWriter::archivePath(const std::filesystem::path& file, int number, bool gz) {
    std::string suffix = ".";
    suffix += std::to_string(number);
    if (gz)
        suffix += ".gz";
    std::filesystem::path result = file;
    result += suffix;
    return result;
}

} // namespace velnor
