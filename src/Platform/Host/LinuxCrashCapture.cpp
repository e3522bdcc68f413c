/*
 * Writes a text record when the process crashes and hands such records to a subscriber in a later
 * run. install fills static buffers and sets the signal handlers; onCrashSignal then writes the
 * record from those buffers and lets the signal end the process. An uncaught exception takes the
 * same path: onTerminate stores its reason and aborts, which raises SIGABRT. LinuxCrashRecords
 * later reads the files, parses them with parseRecord, delivers the results and deletes the files.
 * The writer and parseRecord share one line format, so a change to either needs the other.
 */
#include "Platform/Host/LinuxCrashCapture.hpp"

#include "Support/Files.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <typeinfo>
#include <unistd.h>

namespace velnor {

namespace {

// SIGABRT has to stay in the list, as onTerminate relies on it to get its reason written.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int kMaxFrames = 64;
constexpr std::size_t kMaxRecordBytes = 1 << 20;

// Everything the handler touches is prepared here, in static storage.
char gPath[4096];
char gVersion[256];
char gBuild[128];
char gPidText[16];
// A longer reason is cut to 1023 bytes by copyInto.
char gReason[1024];
std::atomic<bool> gHasReason{false};
// The first crash to set this writes the record; another one arriving meanwhile skips the writing
// and goes straight to the default action.
std::atomic<bool> gHandling{false};
// Lets the handler run after a stack overflow, when the normal stack has no room left. sigaltstack
// works per thread, so this covers the thread that calls install.
alignas(16) char gAlternateStack[256 * 1024];
// Static because the handler must not allocate. A longer map is cut off, and frames in the lost
// part are written without a module.
char gMaps[512 * 1024];
std::terminate_handler gPreviousTerminate = nullptr;

// size must be at least 1. Text that does not fit is cut: a 200-byte build string leaves 127 bytes
// and the terminator in gBuild.
void copyInto(char* target, std::size_t size, std::string_view text) {
    const std::size_t n = std::min(size - 1, text.size());
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
}

// A small buffered writer of text and numbers to a descriptor: no allocation, no locale.
class SignalSafeWriter {
public:
    explicit SignalSafeWriter(int fd)
        : fd_(fd) {}
    // The writer does not own the descriptor, so it must be destroyed before the descriptor is
    // closed, or the buffered tail is lost.
    ~SignalSafeWriter() { flush(); }

    void put(const char* text) {
        while (*text)
            putChar(*text++);
    }
    void put(const char* text, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            putChar(text[i]);
    }
    void decimal(long value) {
        char digits[24];
        int n = 0;
        const bool negative = value < 0;
        // Negating in unsigned arithmetic also works for the smallest long, whose positive value
        // does not fit a long.
        unsigned long magnitude =
            negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        // Digits come out lowest first, so 305 is stored as 5, 0, 3 and written backwards. Running
        // the loop at least once makes zero print as "0".
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
        if (negative)
            putChar('-');
        while (n)
            putChar(digits[--n]);
    }
    void hex(std::uintptr_t value) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value);
        put("0x");
        while (n)
            putChar(digits[--n]);
    }
    void flush() {
        std::size_t done = 0;
        // write may take just part of the buffer, so the loop goes on from what was taken and
        // repeats an interrupted call. After another failure the rest is dropped; used_ is reset
        // even then, which keeps putChar within the buffer.
        while (done < used_) {
            const ssize_t written = ::write(fd_, buffer_ + done, used_ - done);
            if (written <= 0) {
                if (written < 0 && errno == EINTR)
                    continue;
                break;
            }
            done += static_cast<std::size_t>(written);
        }
        used_ = 0;
    }

private:
    void putChar(char c) {
        if (used_ == sizeof buffer_)
            flush();
        buffer_[used_++] = c;
    }

    int fd_;
    char buffer_[1024];
    std::size_t used_ = 0;
};

// Moves p past the digits and leaves it on the first other character: "7f3a-" gives 0x7f3a with p
// on the '-'. Lower case is enough, as the kernel prints the map that way. No digits give 0.
std::uintptr_t parseHex(const char*& p, const char* end) {
    std::uintptr_t value = 0;
    while (p < end) {
        const char c = *p;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            break;
        value = value << 4 | static_cast<std::uintptr_t>(digit);
        ++p;
    }
    return value;
}

// Reads /proc/self/maps into gMaps; its length.
std::size_t readMaps() {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::size_t used = 0;
    // One read may return just a part of the map, so reading goes on until the end, an error or a
    // full buffer.
    while (used < sizeof gMaps) {
        const ssize_t n = ::read(fd, gMaps + used, sizeof gMaps - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return used;
}

// "frame <address> <offset in the module> <module>" for one return address.
void writeFrame(SignalSafeWriter& out, std::uintptr_t address, std::size_t mapsSize) {
    // Finds the mapping that holds the address by walking the map's lines, "start-stop perms
    // offset device inode path", in place and without copying.
    out.put("frame ");
    out.hex(address);
    const char* line = gMaps;
    const char* end = gMaps + mapsSize;
    while (line < end) {
        const char* lineEnd =
            static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        if (!lineEnd)
            lineEnd = end;
        const char* p = line;
        const std::uintptr_t start = parseHex(p, lineEnd);
        ++p; // '-'
        const std::uintptr_t stop = parseHex(p, lineEnd);
        // The stop address lies just past the mapping and belongs to it no more.
        if (address >= start && address < stop) {
            // perms, offset, device, inode, path
            while (p < lineEnd && *p == ' ')
                ++p;
            while (p < lineEnd && *p != ' ')
                ++p;
            while (p < lineEnd && *p == ' ')
                ++p;
            const std::uintptr_t fileOffset = parseHex(p, lineEnd);
            // Steps over the device and the inode.
            for (int field = 0; field < 2; ++field) {
                while (p < lineEnd && *p == ' ')
                    ++p;
                while (p < lineEnd && *p != ' ')
                    ++p;
            }
            // The path is the rest of the line, so it may contain blanks. An anonymous mapping has
            // none and gets "?".
            while (p < lineEnd && *p == ' ')
                ++p;
            out.put(" ");
            // Load addresses change between runs, but the place in the module's file does not.
            // With a mapping from 0x1000 at file offset 0x2000, address 0x1500 gives 0x500 +
            // 0x2000 = 0x2500.
            out.hex(address - start + fileOffset);
            out.put(" ");
            if (p < lineEnd)
                out.put(p, static_cast<std::size_t>(lineEnd - p));
            else
                out.put("?");
            out.put("\n");
            return;
        }
        line = lineEnd + 1;
    }
    // An address outside the known mappings still gets an offset and a module, because parseRecord
    // rejects the whole record when a frame has fewer than three parts.
    out.put(" 0x0 ?\n");
}

extern "C" void onCrashSignal(int signal, siginfo_t* info, void*) {
    const int savedErrno = errno;
    if (!gHandling.exchange(true)) {
        // O_TRUNC replaces an old record left under the same pid, and O_NOFOLLOW makes the open
        // fail if the path's last part is a symbolic link.
        const int fd = ::open(gPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            {
                // The inner block ends the writer's life, and so flushes it, before the descriptor
                // is closed.
                SignalSafeWriter out(fd);
                out.put(LinuxCrashCapture::magicLine.data(), LinuxCrashCapture::magicLine.size());
                out.put("\npid ");
                out.put(gPidText);
                out.put("\nsignal ");
                out.decimal(signal);
                out.put("\ncode ");
                out.decimal(info ? info->si_code : 0);
                out.put("\nversion ");
                out.put(gVersion);
                out.put("\nbuild ");
                out.put(gBuild);
                out.put("\n");
                if (gHasReason.load()) {
                    out.put("reason ");
                    out.put(gReason);
                    out.put("\n");
                }
                void* frames[kMaxFrames];
                const int count = ::backtrace(frames, kMaxFrames);
                // The map is read once and serves the look-up of each frame.
                const std::size_t mapsSize = readMaps();
                for (int i = 0; i < count; ++i)
                    writeFrame(out, reinterpret_cast<std::uintptr_t>(frames[i]), mapsSize);
                // Comes last, so a record that was cut short lacks it and parseRecord refuses it.
                out.put("end\n");
            }
            ::close(fd);
        }
    }
    // The default action ends the process as the signal would have without us.
    struct sigaction fallback {};
    // The signal is blocked while its own handler runs, so the one raised below waits until the
    // handler returns. By then the default action is back, and the process ends with the original
    // signal as its cause.
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    errno = savedErrno;
    ::raise(signal);
}

// __cxa_demangle allocates with malloc, hence std::free as the deleter. A name it cannot decode is
// returned unchanged.
std::string demangled(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

// Notes the uncaught exception for the record, then aborts.
void onTerminate() {
    // Runs as ordinary code and not in a signal handler, so it may allocate. This text stays when
    // terminate was called with no exception in flight.
    std::string reason = "terminate called without an active exception";
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            // typeid on the reference gives the thrown type and not the base, as in
            // "std::runtime_error: disk full".
            reason = demangled(typeid(error).name()) + ": " + error.what();
        } catch (...) {
            // What was thrown need not derive from std::exception; a thrown int is recorded by its
            // type alone.
            const std::type_info* type = abi::__cxa_current_exception_type();
            reason = type ? demangled(type->name()) : std::string("unknown exception");
        }
    }
    // The record holds one entry per line, so a line feed in the message would split the reason
    // into bogus entries.
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    std::replace(reason.begin(), reason.end(), '\r', ' ');
    // The text must be complete before the flag is set, and both before abort, whose signal makes
    // the handler read them.
    copyInto(gReason, sizeof gReason, reason);
    gHasReason.store(true);
    std::abort();
}

// The whole text must be a number: "-6" is accepted, while "12x" and empty text give none.
std::optional<int> number(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

// install writes under this name, and registerSubscriber builds the same "<pid>.crash" form to
// pass over its own process's file.
std::filesystem::path LinuxCrashCapture::recordPath(const std::filesystem::path& dataFolder,
                                                    std::int32_t pid) {
    return folder(dataFolder) / (std::to_string(pid) + ".crash");
}

bool LinuxCrashCapture::install(const std::filesystem::path& dataFolder, std::string_view version,
                                std::string_view build) {
    static std::atomic<bool> installed{false};
    // The flag is set before the work starts, so a failed call uses up the attempt too and later
    // calls return false.
    if (installed.exchange(true))
        return false;
    try {
        createDirectories(folder(dataFolder), 0700);
    } catch (const std::exception&) {
        return false;
    }
    const std::int32_t pid = static_cast<std::int32_t>(::getpid());
    const std::string path = recordPath(dataFolder, pid).string();
    // A shortened path would name a different file, so one that does not fit with its terminator
    // is refused.
    if (path.size() >= sizeof gPath)
        return false;
    copyInto(gPath, sizeof gPath, path);
    copyInto(gVersion, sizeof gVersion, version);
    copyInto(gBuild, sizeof gBuild, build);
    copyInto(gPidText, sizeof gPidText, std::to_string(pid));
    // backtrace loads libgcc on its first call, which must not happen inside the handler.
    void* warmUp[4];
    ::backtrace(warmUp, 4);

    stack_t stack{};
    stack.ss_sp = gAlternateStack;
    stack.ss_size = sizeof gAlternateStack;
    if (::sigaltstack(&stack, nullptr) != 0)
        return false;
    struct sigaction action {};
    action.sa_sigaction = onCrashSignal;
    sigemptyset(&action.sa_mask);
    // SA_SIGINFO selects the three-argument handler, and SA_ONSTACK moves it to the alternate
    // stack, which is therefore registered first.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (const int signal : kSignals)
        if (::sigaction(signal, &action, nullptr) != 0)
            return false;
    gPreviousTerminate = std::set_terminate(onTerminate);
    return true;
}

std::optional<CrashDiagnostic> LinuxCrashCapture::parseRecord(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            return std::nullopt; // a record always ends with a line feed; anything else was cut short
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() < 2 || lines.front() != magicLine || lines.back() != "end")
        return std::nullopt;
    CrashDiagnostic crash;
    nlohmann::json frames = nlohmann::json::array();
    // Skips the magic line and the closing "end". Unknown keys are ignored, so a record with
    // additional kinds of lines still parses.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto blank = line.find(' ');
        const std::string_view key = line.substr(0, blank);
        const std::string_view value =
            blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        if (key == "pid") {
            const auto pid = number(value);
            if (!pid)
                return std::nullopt;
            crash.pid = *pid;
        } else if (key == "signal") {
            crash.signal = number(value);
            if (!crash.signal)
                return std::nullopt;
        } else if (key == "code") {
            // A malformed code just leaves the field unset, whereas a malformed pid or signal
            // discards the record.
            crash.signalCode = number(value);
        } else if (key == "version") {
            if (!value.empty())
                crash.appVersion = std::string(value);
        } else if (key == "build") {
            if (!value.empty())
                crash.build = std::string(value);
        } else if (key == "reason") {
            crash.terminationReason = std::string(value);
        } else if (key == "frame") {
            // "<address> <offset> <module>"
            const auto second = value.find(' ');
            // In "0x7f00 0x2500 /opt/my lib.so" the blanks are at 6 and 13, so the offset is the 6
            // characters from 7, and the module keeps its own blank.
            const auto third = second == std::string_view::npos ? second : value.find(' ', second + 1);
            if (third == std::string_view::npos)
                return std::nullopt;
            frames.push_back(
                {{"address", std::string(value.substr(0, second))},
                 {"offsetIntoBinaryTextSegment", std::string(value.substr(second + 1, third - second - 1))},
                 {"binaryName", std::string(value.substr(third + 1))}});
        }
    }
    if (!crash.pid || !crash.signal)
        return std::nullopt;
    // Module paths may hold bytes that are not valid UTF-8; the replace handler substitutes them
    // where dump would otherwise throw. Without frames the call stack stays unset.
    if (!frames.empty())
        crash.callStack = nlohmann::json{{"callStacks", nlohmann::json::array({{{"frames", frames}}})}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
    return crash;
}

LinuxCrashRecords::LinuxCrashRecords(std::filesystem::path dataFolder, std::int32_t ownPid)
    : dataFolder_(std::move(dataFolder))
    , ownPid_(ownPid) {}

// Works synchronously: the callback runs before this returns, at most once, with the parsed
// crashes together, and not at all when there are none.
void LinuxCrashRecords::registerSubscriber(Delivery onCrashes) {
    struct Found {
        std::filesystem::file_time_type written;
        std::filesystem::path path;
    };
    std::vector<Found> found;
    std::error_code error;
    const std::string own = std::to_string(ownPid_) + ".crash";
    // A missing folder sets the error, and the loop then finds nothing.
    for (std::filesystem::directory_iterator it(LinuxCrashCapture::folder(dataFolder_), error), end;
         !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (it->path().extension() != ".crash" || name == own)
            continue;
        std::error_code timeError;
        // If the time cannot be read, the call gives the earliest possible one, so that record
        // sorts first.
        found.push_back({it->last_write_time(timeError), it->path()});
    }
    // Oldest first; the path decides between equal times, so the order does not depend on how the
    // folder is listed.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.written != b.written ? a.written < b.written : a.path < b.path;
    });
    std::vector<CrashDiagnostic> crashes;
    for (const Found& record : found) {
        std::optional<CrashDiagnostic> crash;
        try {
            // An unreadable or malformed record yields no crash and does not keep the others from
            // being delivered.
            crash = LinuxCrashCapture::parseRecord(readFile(record.path, kMaxRecordBytes));
        } catch (const std::exception&) {
        }
        if (crash)
            crashes.push_back(std::move(*crash));
    }
    if (!crashes.empty() && onCrashes)
        onCrashes(std::move(crashes));
    // Deleting comes after delivery, so if the callback throws, the files remain for another
    // attempt. Records that could not be parsed are deleted too, or they would be read again on
    // each start.
    for (const Found& record : found) {
        std::error_code ignored;
        std::filesystem::remove(record.path, ignored);
    }
}

} // namespace velnor
