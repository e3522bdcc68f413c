#include "Services/Log/LogTail.hpp"

#include "Support/Files.hpp"
#include "Support/Gzip.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;

using Keep = bool (*)(std::string_view);

bool keepAll(std::string_view) {
    return true;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The last `count` kept lines of `bytes`, decoded with U+FFFD for ill-formed UTF-8. With `dropFirst`
// the first non-empty line goes: it may be the end of a line cut by the read's start offset.
std::vector<std::string> lastKeptLines(std::string_view bytes, int count, Keep keep, bool dropFirst) {
    const std::string text = text::sanitizeUtf8(bytes);
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            lines.push_back(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
    if (dropFirst && !lines.empty())
        lines.erase(lines.begin());
    std::erase_if(lines, [keep](std::string_view line) { return !keep(line); });
    const std::size_t first = lines.size() > static_cast<std::size_t>(count) ? lines.size() - count : 0;
    return {lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end()};
}

// The last `count` kept lines of a plain text file, reading at most `maxBytes` from its end.
std::vector<std::string> tail(const fs::path& file, int count, Keep keep, std::uint64_t maxBytes) {
    if (count < 1)
        return {};
    // Non-blocking and regular files only, so a FIFO put in the log's place cannot stall a report.
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return {};
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return {};
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    const std::uint64_t size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    const std::uint64_t offset = size > maxBytes ? size - maxBytes : 0;

    // Reads on past the size seen above while the writer appends, but never more than maxBytes.
    constexpr std::uint64_t kStep = 64 * 1024;
    std::string bytes(static_cast<std::size_t>(std::min(size - offset, maxBytes)), '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (bytes.size() >= maxBytes)
                break;
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(maxBytes, bytes.size() + kStep)));
        }
        const ssize_t n =
            ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (bytes.empty())
        return {};
    return lastKeptLines(bytes, count, keep, offset > 0);
}

// The last `count` kept lines of a gzip file, inflated whole.
std::vector<std::string> gzTail(const fs::path& file, int count, Keep keep) {
    if (count < 1)
        return {};
    try {
        return lastKeptLines(Gzip::decompress(readFile(file)), count, keep, false);
    } catch (...) {
        // An unreadable or damaged archive, or one too large to inflate, only means fewer lines.
        return {};
    }
}

} // namespace

std::vector<std::string> LogTail::lastLines(int count, const std::filesystem::path& logFile,
                                            bool reportableOnly) {
    const Keep keep = reportableOnly ? &LogTail::isReportable : &keepAll;
    std::vector<std::string> current = tail(logFile, count, keep, maxTailBytes);
    if (current.size() >= static_cast<std::size_t>(std::max(count, 0)))
        return current;
    const int needed = count - static_cast<int>(current.size());

    fs::path compressed = logFile;
    compressed += ".1.gz";
    fs::path plain = logFile;
    plain += ".1";
    std::error_code error;
    std::vector<std::string> older = fs::exists(compressed, error) ? gzTail(compressed, needed, keep)
                                                                   : tail(plain, needed, keep, maxTailBytes);
    older.insert(older.end(), std::make_move_iterator(current.begin()),
                 std::make_move_iterator(current.end()));
    return older;
}

bool LogTail::isReportable(std::string_view line) {
    return line.find(R"("level":"debug")") == std::string_view::npos &&
           line.find(R"("level":"trace")") == std::string_view::npos &&
           line.find(R"("event":"legacy")") == std::string_view::npos;
}

} // namespace velnor
