/*
 * Decides whether a folder of model files may be used. A cheap test looks at file sizes and at a
 * remembered verdict; the thorough one hashes the files against a checksum list and can also run a
 * trial load. The two share their results through two user-defaults keys, each holding a
 * fingerprint of the folder, so a verdict lapses once the build, the path, or a file's size or
 * time changes.
 */
#include "Transcription/GigaAMModel.hpp"

#include "Platform/BundleInfo.hpp"
#include "Platform/FileSystem.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/Crypto.hpp"
#include "Support/Files.hpp"
#include "Support/Text.hpp"
#include "Support/UserDefaults.hpp"
#include "Transcription/TranscriptionError.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace velnor {

namespace {

constexpr std::size_t maxChecksumListBytes = 1024 * 1024;

// A size of -1 means the file could not be examined, which keeps it apart from an empty file of
// size 0.
struct Attributes {
    std::int64_t size = -1;
    std::int64_t modified = 0;
};

Attributes attributes(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return {};
    std::int64_t seconds = st.st_mtim.tv_sec;
    // A time 1.5 seconds before the epoch is held as -2 s plus 500,000,000 ns; adding one gives
    // -1, where the bare field would give -2.
    if (seconds < 0 && st.st_mtim.tv_nsec > 0)
        ++seconds; // toward zero, not down
    return {static_cast<std::int64_t>(st.st_size), seconds};
}

bool isLineBreak(char32_t scalar) {
    return scalar == U'\n' || scalar == U'\v' || scalar == U'\f' || scalar == U'\r' || scalar == U'\u0085' ||
           scalar == U'\u2028' || scalar == U'\u2029';
}

// Splits at any of these line breaks and drops empty lines: "a\r\n\nb" gives "a" and "b". Other
// characters are copied as their original bytes, not encoded again.
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    std::string line;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t start = offset;
        const char32_t scalar = text::decodeUtf8(text, offset);
        if (!isLineBreak(scalar)) {
            line.append(text.substr(start, offset - start));
            continue;
        }
        if (scalar == U'\r' && offset < text.size() && text[offset] == '\n')
            ++offset;
        if (!line.empty())
            result.push_back(std::exchange(line, {}));
    }
    if (!line.empty())
        result.push_back(std::move(line));
    return result;
}

// Accepts lower case only, since digests are later compared as plain strings; parseChecksums
// lowers the letters first.
bool isLowerHexDigest(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The text stored under `key`; none for anything else.
std::optional<std::string> storedText(const UserDefaults& defaults, std::string_view key) {
    const std::optional<DefaultsValue> stored = defaults.object(std::string(key));
    if (const std::string* text = stored ? stored->getIf<std::string>() : nullptr)
        return *text;
    return std::nullopt;
}

// Sets one verdict and removes the other, so a folder that passed earlier is not still taken as
// verified by ensureIntact.
void rememberCorrupt(UserDefaults& defaults, const std::string& fingerprint, const VelLog::Context& context) {
    defaults.set(std::string(GigaAMModel::corruptKey), fingerprint);
    defaults.remove(std::string(GigaAMModel::verifiedKey));
    VelLog::error(VelLog::Category::model, "gigaamCorrupt", context);
}

} // namespace

// Only the resources folder is checked here; whether the model folder inside it exists is left to
// locate().
std::optional<fs::path> GigaAMModel::bundledDirectory(const BundleInfo& bundle) {
    const fs::path resources = bundle.resourcesPath();
    std::error_code error;
    if (!fs::is_directory(resources, error))
        return std::nullopt;
    return resources / "Models" / "gigaam-v3";
}

bool GigaAMModel::isComplete(const fs::path& folder) {
    // One comparison covers both a missing file (-1) and an empty one (0).
    for (std::string_view name : requiredFiles)
        if (attributes(folder / name).size <= 0)
            return false;
    return true;
}

std::string GigaAMModel::currentBuild(const BundleInfo& bundle) {
    return bundle.string(InfoKey::bundleVersion).value_or("dev");
}

// Joins the build, the normalised path and each file's size and time, in the form
// "dev|/m|name:12@1700". A missing file adds ":-1@0" instead of failing. No contents are read,
// which keeps this cheap enough to compute on every availability check.
std::string GigaAMModel::fingerprint(const fs::path& folder, std::string_view build) {
    std::string folderText = fs::absolute(folder).lexically_normal().string();
    // Normalising keeps a trailing slash, so it is cut here to give "/m/" and "/m" the same
    // fingerprint; the length test leaves the root "/" whole.
    while (folderText.size() > 1 && folderText.back() == '/')
        folderText.pop_back();
    std::string result = std::string(build) + "|" + folderText;
    auto addFile = [&](std::string_view name) {
        const Attributes found = attributes(folder / name);
        result.append("|").append(name).append(":").append(std::to_string(found.size));
        result.append("@").append(std::to_string(found.modified));
    };
    for (std::string_view name : requiredFiles)
        addFile(name);
    // Including the checksum list means that replacing it also voids an earlier verdict.
    addFile(checksumFile);
    return result;
}

bool GigaAMModel::isKnownCorrupt(const fs::path& folder, const UserDefaults& defaults,
                                 std::string_view build) {
    // With nothing stored, the empty optional never equals a string, so the folder does not count
    // as corrupt.
    return storedText(defaults, corruptKey) == fingerprint(folder, build);
}

// Passes a folder that has not been verified yet: it turns down only an absent, incomplete or
// known corrupt one. Hashing is left to ensureIntact().
std::optional<fs::path> GigaAMModel::locate(const UserDefaults& defaults,
                                            const std::optional<fs::path>& candidate,
                                            std::string_view build) {
    if (!candidate)
        return std::nullopt;
    std::error_code error;
    if (!fs::exists(*candidate, error) || !isComplete(*candidate) ||
        isKnownCorrupt(*candidate, defaults, build))
        return std::nullopt;
    return candidate;
}

bool GigaAMModel::isAvailable(const UserDefaults& defaults, const BundleInfo& bundle) {
    return locate(defaults, bundledDirectory(bundle), currentBuild(bundle)).has_value();
}

// Maps file name to lower-case digest. A line whose first word is not 64 hex digits is skipped, so
// headings and notes do no harm, and for a repeated name the last line wins.
std::map<std::string, std::string> GigaAMModel::parseChecksums(std::string_view text) {
    std::map<std::string, std::string> result;
    for (const std::string& line : lines(text)) {
        // One split at the first space after any leading spaces; the rest, spaces included, is the name.
        const std::size_t digestStart = line.find_first_not_of(' ');
        if (digestStart == std::string::npos)
            continue;
        const std::size_t space = line.find(' ', digestStart);
        if (space == std::string::npos || space + 1 == line.size())
            continue;
        const std::string digest =
            text::lowercased(std::string_view(line).substr(digestStart, space - digestStart));
        if (!isLowerHexDigest(digest))
            continue;
        // Trimming removes the second space of the usual "digest  name" form; the "*" that
        // checksum tools put before a name in binary mode goes next.
        std::string name = text::trimmed(std::string_view(line).substr(space + 1));
        if (name.starts_with('*'))
            name.erase(0, 1);
        result[name] = digest;
    }
    return result;
}

std::string GigaAMModel::sha256Hex(const fs::path& file) {
    // Non-blocking, so a pipe in the file's place cannot hold the caller.
    ScopedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        throw fileError(errno, FileAction::read, file);
    crypto::Sha256Hasher hasher;
    std::vector<char> chunk(hashChunkBytes);
    // Reads piece by piece until a read returns 0, so memory use stays at one chunk however large
    // the file is.
    while (const std::size_t count = readSome(fd.get(), chunk.data(), chunk.size(), file))
        hasher.update(std::string_view(chunk.data(), count));
    return crypto::hexEncode(hasher.finish());
}

// Checks presence and size of all required files before hashing any, so a missing file is found
// without the long reads. Stops at the first bad file and names it in the result.
GigaAMModel::Integrity GigaAMModel::verify(const fs::path& folder, FileSystem& fileSystem) {
    for (std::string_view name : requiredFiles) {
        const fs::path file = folder / name;
        if (!fileSystem.exists(file))
            return Integrity::corrupt(std::string(name), "файл отсутствует");
        std::uint64_t size = 0;
        try {
            size = fileSystem.stat(file).size;
        } catch (const std::exception&) {
            // A file whose size cannot be read is treated like an empty one and reported as
            // corrupt just below.
            size = 0;
        }
        if (size < 1)
            return Integrity::corrupt(std::string(name), "файл пустой");
    }

    std::string listText;
    try {
        listText = fileSystem.read(folder / checksumFile, maxChecksumListBytes);
    } catch (const std::exception&) {
        // An unreadable list says nothing against the model files themselves, so the outcome is
        // unverifiable, not corrupt.
        return {Integrity::Kind::unverifiable};
    }
    if (!text::isValidUtf8(listText))
        return {Integrity::Kind::unverifiable};

    const std::map<std::string, std::string> expected = parseChecksums(listText);
    Integrity outcome{Integrity::Kind::verified};
    for (std::string_view name : requiredFiles) {
        const auto entry = expected.find(std::string(name));
        // A required file the list does not name is passed over and not counted, so a verified
        // outcome can have fewer hashed files than required ones. ensureIntact() compares that
        // count before it remembers success.
        if (entry == expected.end())
            continue;
        std::string digest;
        try {
            digest = sha256Hex(folder / name);
        } catch (const std::exception&) {
            return Integrity::corrupt(std::string(name), "файл не читается");
        }
        if (digest != entry->second)
            return Integrity::corrupt(std::string(name), "контрольная сумма не совпала");
        ++outcome.hashedFiles;
    }
    return outcome;
}

// Returns normally when the folder may be used and throws otherwise. A stored verified fingerprint
// that still matches skips both the hashing and the trial load.
void GigaAMModel::ensureIntact(const fs::path& folder, UserDefaults& defaults, std::string_view build,
                               FileSystem& fileSystem, const ModelLoadCheck& loadCheck) {
    // Taken before the hashing, so if a file's size or time changes during the check, the stored
    // verdict will not match the folder afterwards.
    const std::string current = fingerprint(folder, build);
    if (storedText(defaults, verifiedKey) == current)
        return;

    const Integrity outcome = verify(folder, fileSystem);
    if (outcome.kind == Integrity::Kind::corrupt) {
        rememberCorrupt(defaults, current, {{"file", outcome.file}, {"reason", outcome.reason}});
        throw TranscriptionError::modelCorrupt(outcome.file + ": " + outcome.reason);
    }

    if (loadCheck) {
        const ModelProbeResult probe = loadCheck(folder);
        if (probe.kind == ModelProbeResult::Kind::failed) {
            rememberCorrupt(defaults, current,
                            {{"file", "model"}, {"reason", probe.detail}, {"exit", probe.exit}});
            throw TranscriptionError::modelCorrupt(probe.detail);
        }
        // A trial that could not be carried out proves nothing about the files: the call fails,
        // but no verdict is stored and the next call checks again.
        if (probe.kind == ModelProbeResult::Kind::notChecked)
            throw TranscriptionError::transcriptionFailed(probe.detail);
    }

    // Reaching this point clears an old corrupt mark, even when the outcome was unverifiable.
    // Success is remembered only if every required file was hashed; otherwise the next call
    // repeats the whole check.
    defaults.remove(std::string(corruptKey));
    if (outcome.kind == Integrity::Kind::verified && outcome.hashedFiles == requiredFiles.size())
        defaults.set(std::string(verifiedKey), current);
}

} // namespace velnor
