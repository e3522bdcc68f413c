/*
 * Names transcript copies, writes them as read-only Markdown files and clears up after interrupted
 * writes. A title is cleaned and cut by sanitizedTitle, prefixed with the start time by fileName,
 * and made unique within a folder by chooseName, which also recognises a copy that is already
 * there. writeReadOnly then builds a hidden partial file and renames it into place.
 * removeLeftoverPartials relies on the partial's exact name pattern to find what a crash left
 * behind. The functions share no state in memory, only the folder's contents.
 */
#include "Services/MyTranscripts/MyTranscriptCopies.hpp"

#include "Services/Storage/StorageLocations.hpp"
#include "Support/Crypto.hpp"
#include "Support/Error.hpp"
#include "Support/Text.hpp"
#include "Support/Uuid.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace velnor::mytranscripts {

namespace {

constexpr std::string_view kFallbackTitle = "Встреча";
constexpr std::size_t kMaxTitleCharacters = 80;
// Applies along with the character limit, as file systems commonly cap a name at 255 bytes. With
// the 17-byte date prefix, " (999)" and ".md", the longest numbered name is 226 bytes.
constexpr std::size_t kMaxTitleBytes = 200;
constexpr int kMaxNumberedCandidate = 999;
constexpr std::string_view kPartialSuffix = ".md.velnor-partial";

bool breaksFileName(char32_t scalar) {
    return scalar == U'/' || scalar == U'\\' || scalar == U':' ||
           text::isMember(scalar, text::CharacterSet::controlCharacters) ||
           text::isMember(scalar, text::CharacterSet::newlines);
}

// Only the cluster's first scalar decides, so a space carrying a combining mark counts as white
// space and is dropped whole.
bool startsWithWhiteSpace(const std::string& cluster) {
    std::size_t offset = 0;
    return !cluster.empty() &&
           text::isMember(text::decodeUtf8(cluster, offset), text::CharacterSet::unicodeWhiteSpace);
}

std::string joined(const std::vector<std::string>& clusters, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i)
        out += clusters[i];
    return out;
}

// The whole file when it is a regular file of exactly `size` bytes; none for anything else or a
// failure. Sizes are compared first so that taken names of large files cost one stat each.
std::optional<std::string> readIfSized(const std::filesystem::path& path, std::size_t size) {
    // O_NOFOLLOW makes the open fail on a symbolic link, so a link never passes for an existing
    // copy, even if its target has the same bytes.
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) != size)
        return std::nullopt;
    std::string bytes(size, '\0');
    std::size_t done = 0;
    try {
        // A read may return fewer bytes than asked for. Zero before `size` is reached means the
        // file shrank after fstat.
        while (done < size) {
            const std::size_t got = readSome(fd.get(), bytes.data() + done, size - done, path);
            if (got == 0)
                return std::nullopt;
            done += got;
        }
        // One more byte here means the file grew after fstat, so the bytes read are not the whole
        // file.
        char extra = 0;
        if (readSome(fd.get(), &extra, 1, path) != 0)
            return std::nullopt;
    } catch (const Error&) {
        return std::nullopt;
    }
    return bytes;
}

bool isKnownErrno(int value) {
    return value > 0 && value <= EHWPOISON;
}

} // namespace

// One trailing slash is ignored, so an address with and without it shares a ledger. Nothing else
// is normalised: a difference in letter case gives another file.
std::string ledgerFileName(std::string_view serverAddress) {
    if (serverAddress.ends_with('/'))
        serverAddress.remove_suffix(1);
    return "my_transcripts-" + crypto::sha256Hex(serverAddress).substr(0, 12) + ".json";
}

Task<FolderTarget> resolveCopiesFolder(const StorageLocations& locations) {
    const StorageLocations::RecordingTarget target =
        co_await locations.resolveRecordingTarget(StorageLocations::recordingTargetTimeout);
    co_return FolderTarget{target.directory / kCopiesFolderName, target.fallback.has_value()};
}

std::filesystem::path ledgerURL(const std::filesystem::path& dataFolder, std::string_view serverAddress) {
    return dataFolder / ledgerFileName(serverAddress);
}

std::string displayTitle(const std::optional<std::string>& serverTitle) {
    std::string title = text::trimmed(serverTitle.value_or(""), text::CharacterSet::whitespacesAndNewlines);
    return title.empty() ? std::string(kFallbackTitle) : title;
}

// Breaking characters become spaces before words are split, so they separate words instead of
// gluing them: "..a/b:  c" turns into "..a b   c", then "..a b c", then "a b c".
std::string sanitizedTitle(std::string_view title) {
    std::u32string scalars = text::toUtf32(title);
    for (char32_t& scalar : scalars)
        if (breaksFileName(scalar))
            scalar = U' ';

    std::string collapsed;
    std::string piece;
    const auto flush = [&] {
        if (piece.empty())
            return;
        if (!collapsed.empty())
            collapsed += ' ';
        collapsed += piece;
        piece.clear();
    };
    for (const std::string& cluster : text::graphemeClusters(text::toUtf8(scalars))) {
        if (startsWithWhiteSpace(cluster))
            flush();
        else
            piece += cluster;
    }
    flush();

    std::vector<std::string> clusters = text::graphemeClusters(collapsed);
    std::size_t first = 0;
    while (first < clusters.size() && clusters[first].starts_with('.'))
        ++first;
    std::string result =
        text::trimmed(joined(clusters, first, clusters.size()), text::CharacterSet::whitespaces);

    clusters = text::graphemeClusters(result);
    std::size_t count = std::min(clusters.size(), kMaxTitleCharacters);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i)
        bytes += clusters[i].size();
    // Whole clusters are dropped from the end, so no visible character is split. 80 three-byte
    // characters make 240 bytes and are cut to 66, or 198 bytes.
    while (bytes > kMaxTitleBytes) {
        --count;
        bytes -= clusters[count].size();
    }
    // The cut can fall right after a word and leave a trailing space, hence the second trim.
    result = text::trimmed(joined(clusters, 0, count), text::CharacterSet::whitespaces);
    return result.empty() ? std::string(kFallbackTitle) : result;
}

// The fixed locale keeps digits and calendar independent of user settings. Names resolve to the
// minute, so two equal titles in one minute collide and chooseName has to separate them.
std::string fileName(Date startedAt, std::string_view title, const TimeZone& zone) {
    return formatDate(startedAt, "yyyy-MM-dd HH-mm", zone, "en_US_POSIX") + " " + sanitizedTitle(title) +
           ".md";
}

// `takenByOthers` must hold lowercased names, because candidates are lowercased for the lookup.
// The flag returned is true when the file already holds `content`. If "A.md" exists with other
// content and "A (2).md" is absent, the result is "A (2).md" with false.
ChosenName chooseName(std::string_view base, const std::filesystem::path& folder,
                      const std::set<std::string>& takenByOthers, std::string_view content) {
    std::string_view stem = base;
    if (stem.ends_with(".md"))
        stem.remove_suffix(3);
    for (int n = 1; n <= kMaxNumberedCandidate; ++n) {
        std::string candidate(stem);
        if (n > 1)
            candidate += " (" + std::to_string(n) + ")";
        candidate += ".md";
        if (takenByOthers.contains(text::lowercased(candidate)))
            continue;
        const std::filesystem::path path = folder / candidate;
        struct stat status {};
        // lstat does not follow links, so a dangling link still occupies its name. Errors other
        // than ENOENT do not count as free either.
        if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT)
            return {candidate, false};
        if (const auto existing = readIfSized(path, content.size()); existing && *existing == content)
            return {candidate, true};
    }
    return {std::string(stem) + " (" + Uuid::random().toString().substr(0, 8) + ").md", false};
}

// The partial sits in the target's own folder so that the rename stays on one file system and
// replaces the target in a single step; readers see the old file or the complete new one.
void writeReadOnly(std::string_view bytes, const std::filesystem::path& target, const CopyWriteCalls& calls) {
    const std::filesystem::path folder = target.parent_path();
    createDirectories(folder);
    const std::filesystem::path partial =
        folder / ("." + Uuid::random().toString() + std::string(kPartialSuffix));
    // Mode 0444 restricts later opens only; the descriptor that created the file can still write.
    ScopedFd fd = createExclusiveFile(partial, 0444);
    try {
        writeAll(fd.get(), bytes, calls.write, partial);
        // Flushed before the rename: after a power cut the name must not point at an empty copy that
        // its ledger record would keep for good.
        if ((calls.flush ? calls.flush(fd.get()) : ::fsync(fd.get())) != 0)
            throw fileError(errno, FileAction::write, partial);
        if (const int closeError = fd.close(); closeError != 0)
            throw fileError(closeError, FileAction::write, partial);
        // Cleared so that a substituted move that fails without setting errno is reported as EIO,
        // not with a stale code.
        errno = 0;
        if ((calls.move ? calls.move(partial.c_str(), target.c_str())
                        : std::rename(partial.c_str(), target.c_str())) != 0) {
            const int error = errno;
            throw posixError(isKnownErrno(error) ? error : EIO, "rename");
        }
    } catch (...) {
        // Reached from a failure at any step above, with the target not yet replaced.
        fd.close();
        ::unlink(partial.c_str());
        throw;
    }
}

// Must not run while writeReadOnly is working in the same folder: its live partial matches too,
// and the rename would then fail.
std::size_t removeLeftoverPartials(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error)
        return 0;
    std::size_t removed = 0;
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::filesystem::directory_entry& entry = *entries;
        const std::string name = entry.path().filename().string();
        if (!name.starts_with('.') || !name.ends_with(kPartialSuffix))
            continue;
        const std::string_view id = std::string_view(name).substr(1, name.size() - 1 - kPartialSuffix.size());
        // Parsing and printing back must give the same text, so only the spelling writeReadOnly
        // produces qualifies; similar names in another form are kept.
        const auto uuid = Uuid::parse(id);
        if (!uuid || uuid->toString() != id)
            continue;
        std::error_code ignored;
        // is_regular_file follows links, so links are ruled out first.
        if (entry.is_symlink(ignored) || !entry.is_regular_file(ignored))
            continue;
        if (::unlink(entry.path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

} // namespace velnor::mytranscripts
