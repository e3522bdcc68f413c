#include "Services/Log/VelLogWriter.hpp"

#include "Services/Log/DiagnosticsScrubber.hpp"
#include "Support/Dates.hpp"
#include "Support/Files.hpp"
#include "Support/Gzip.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Text.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <future>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace velnor {

namespace {

constexpr std::array<std::string_view, 10> kPersonalKeys = {
    "title", "meetingTitle", "userName",    "name",       "participants",
    "email", "token",        "deviceToken", "transcript", "text"};

constexpr std::size_t kLegacyPrefixCharacters = 48;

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

} // namespace

// Everything below is touched only on the writer's queue.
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

    std::optional<std::filesystem::path> file;
    Limits limits;
    Clock* clock = nullptr;
    Executor* queue = nullptr;
    SystemLog mirror;
    WriteFunction writeFn;
    SyncFunction syncFn;
    std::weak_ptr<State> self;

    int fd = -1;
    std::uint64_t size = 0;
    // The file does not end with a line feed (a cut-off write, ours or an earlier process's): the next
    // line starts with one so that two records never share a line.
    bool partial = false;
    bool folderChecked = false;
    std::optional<Date> lastSync;
    bool syncScheduled = false;
    std::optional<Date> lastIdentityCheck;
    bool migratedArchives = false;
    std::map<std::string, Window> windows;
    std::optional<Date> lastSweep;

    State(const Options& options, Clock& clk, Executor& q)
        : file(options.file)
        , limits(options.limits)
        , clock(&clk)
        , queue(&q)
        , mirror("com.velnor.app", "VelLog", options.systemLogSink)
        , writeFn(options.write)
        , syncFn(options.sync) {}

    ~State() { closeFile(); }

    void process(Record record) {
        sweepIfDue(record.ts);
        const std::string key = rateKey(record.category, record.event, record.context);
        if (!admit(key, record.category, record.level, record.ts))
            return;
        VelLog::Event event{formatIso8601(record.ts, IsoFraction::milliseconds), record.level,
                            record.category, std::move(record.event), sanitize(record.context)};
        mirror.write(systemLogLevel(event.level), "%{public}s.%{public}s",
                     {LogArg(toString(event.category)), LogArg(event.event)});
        write(event, record.ts);
    }

    // MARK: Rate windows

    bool admit(const std::string& key, VelLog::Category category, VelLog::Level level, Date ts) {
        auto found = windows.find(key);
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
                writeRepeated(key, window, ts);
        }
        windows.insert_or_assign(key, Window{ts, 1, 0, level, category});
        return true;
    }

    void sweepIfDue(Date ts) {
        if (lastSweep && ts >= *lastSweep && ts - *lastSweep < std::chrono::seconds(1))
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
    void writeRepeated(const std::string& key, const Window& window, Date ts) {
        VelLog::Event summary{formatIso8601(ts, IsoFraction::milliseconds), window.level, window.category,
                              "eventRepeated",
                              VelLog::Context{{"of", key},
                                              {"times", std::to_string(window.suppressed)},
                                              {"withinSeconds", secondsText(limits.window)}}};
        write(summary, ts);
    }

    // MARK: The file

    void write(const VelLog::Event& event, Date ts) {
        if (!file)
            return;
        std::string line;
        try {
            line = event.encodeLine();
        } catch (const std::exception&) {
            return;
        }
        line += '\n';
        if (!migratedArchives) {
            migratedArchives = true;
            migrateLegacyArchives();
        }
        checkIdentityIfDue(ts);
        if (size != 0 && size + line.size() + (partial ? 1 : 0) > limits.maxFileBytes)
            rotate();
        if (fd < 0 && !openFile())
            return;
        if (partial)
            line.insert(line.begin(), '\n');
        ssize_t written;
        do {
            errno = 0;
            written = writeFn ? writeFn(fd, line.data(), line.size()) : ::write(fd, line.data(), line.size());
        } while (written < 0 && errno == EINTR);
        if (written > 0) {
            size += static_cast<std::uint64_t>(written);
            partial = static_cast<std::size_t>(written) < line.size();
        }
        if (event.level >= VelLog::Level::error)
            syncSoon(ts);
    }

    bool openFile() {
        const std::filesystem::path& path = *file;
        if (!folderChecked) {
            folderChecked = true;
            ensureFolder();
        }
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

    // A file moved away or deleted: the next write opens (or creates) the file at the path.
    void checkIdentityIfDue(Date ts) {
        if (fd < 0)
            return;
        if (lastIdentityCheck && ts >= *lastIdentityCheck &&
            ts - *lastIdentityCheck < limits.identityCheckInterval)
            return;
        lastIdentityCheck = ts;
        struct stat open {
        }, atPath{};
        if (::fstat(fd, &open) == 0 && ::lstat(file->c_str(), &atPath) == 0 && open.st_dev == atPath.st_dev &&
            open.st_ino == atPath.st_ino)
            return;
        closeFile();
    }

    // MARK: Archives

    void rotate() {
        closeFile();
        const std::filesystem::path& path = *file;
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
        if (::rename(path.c_str(), first.c_str()) != 0)
            return;
        compress(first, archivePath(path, 1, true));
    }

    // An uncompressed archive stays when it cannot be compressed; it moves up with later rotations.
    void compress(const std::filesystem::path& from, const std::filesystem::path& to) {
        try {
            atomicReplace(to, Gzip::compress(readFile(from)), 0600);
            removeFile(from);
        } catch (const std::exception&) {
        }
    }

    // Archives that an earlier run left uncompressed.
    void migrateLegacyArchives() {
        const std::filesystem::path& path = *file;
        for (int number = 1; number <= limits.maxArchives; ++number) {
            auto plain = archivePath(path, number, false);
            if (!itemExists(plain))
                continue;
            auto gz = archivePath(path, number, true);
            if (itemExists(gz))
                removeFile(plain);
            else
                compress(plain, gz);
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
        const Duration delay = limits.syncInterval - std::chrono::duration_cast<Duration>(ts - *lastSync);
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
};

VelLogWriter::VelLogWriter(Options options, Clock& clock, Executor& queue)
    : file_(options.file)
    , limits_(options.limits)
    , debugEnabled_(std::move(options.debugEnabled))
    , clock_(clock)
    , queue_(&queue)
    , state_(std::make_shared<State>(options, clock, queue)) {
    state_->self = state_;
}

VelLogWriter::VelLogWriter(Options options, Clock& clock, std::string queueLabel)
    : file_(options.file)
    , limits_(options.limits)
    , debugEnabled_(std::move(options.debugEnabled))
    , clock_(clock)
    , ownQueue_(std::make_unique<SerialQueue>(std::move(queueLabel), Priority::utility))
    , queue_(ownQueue_.get())
    , state_(std::make_shared<State>(options, clock, *ownQueue_)) {
    state_->self = state_;
}

VelLogWriter::~VelLogWriter() {
    // An own queue runs what is still queued before its thread ends.
    ownQueue_.reset();
}

bool VelLogWriter::accepts(VelLog::Level level) const {
    if (level >= VelLog::Level::info)
        return true;
    return debugEnabled_ && debugEnabled_();
}

void VelLogWriter::log(VelLog::Category category, VelLog::Level level, std::string_view event,
                       VelLog::Context context) {
    if (!accepts(level))
        return;
    // One allocation for the record; the closure itself stays small.
    auto record = std::make_unique<State::Record>(
        State::Record{category, level, std::string(event), std::move(context), clock_.now()});
    queue_->post([weak = std::weak_ptr<State>(state_), record = std::move(record)]() mutable {
        if (auto state = weak.lock())
            state->process(std::move(*record));
    });
}

bool VelLogWriter::flush(Duration timeout) {
    if (queue_->isCurrent())
        return false;
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    queue_->post([done] { done->set_value(); });
    return future.wait_for(timeout) == std::future_status::ready;
}

std::string VelLogWriter::rateKey(VelLog::Category category, std::string_view event,
                                  const VelLog::Context& context) {
    std::string key(toString(category));
    if (event == "legacy") {
        if (auto msg = context.find("msg"); msg != context.end()) {
            std::string_view message = msg->second;
            message = message.substr(0, message.find_first_of(":( "));
            return key + ".legacy:" + text::graphemePrefix(message, kLegacyPrefixCharacters);
        }
    }
    key += '.';
    key += event;
    return key;
}

bool VelLogWriter::isPersonalKey(std::string_view key) {
    for (std::string_view personal : kPersonalKeys)
        if (personal == key)
            return true;
    return false;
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
    std::filesystem::path result = file;
    result += "." + std::to_string(number) + (gz ? ".gz" : "");
    return result;
}

} // namespace velnor
