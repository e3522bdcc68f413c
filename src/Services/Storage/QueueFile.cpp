/*
 * Reads and writes queue files so that damaged content is set aside before anything overwrites it.
 * Loading hands each element of the JSON array to a decoder and then answers whether the file may
 * be saved and whether the readable entries must be written back. A file that is no list is
 * renamed away, while a list with some bad elements is copied first and stays in place. Saving is
 * refused when the original could neither be read nor preserved. New files are written atomically
 * with owner-only permissions.
 */
#include "Services/Storage/QueueFile.hpp"

#include "Platform/FileSystem.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Storage/QueueFileAdoption.hpp"
#include "Support/Error.hpp"
#include "Support/Files.hpp"
#include "Support/SystemLog.hpp"

#include <exception>
#include <string>

namespace velnor {

namespace {

// Enough for any number of set-aside files made within one second; beyond it something else is wrong.
constexpr int maxNameAttempts = 1000;

// Built on first use and shared afterwards; the language makes the initialisation of a local
// static thread-safe.
const SystemLog& logger() {
    static const SystemLog log("com.velnor.app", "QueueFile");
    return log;
}

// Prefers the description carried by the program's own error type and falls back to `what()` for
// other exceptions.
std::string localizedDescription(const std::exception& error) {
    if (const auto* ours = dynamic_cast<const Error*>(&error))
        return ours->description();
    return error.what();
}

// The one failure that `quarantine` answers with another name; it gives up on other errors.
bool isNameTaken(const Error& error) {
    return error.domain() == ErrorDomain::cocoa && error.code() == CocoaFileError::fileWriteFileExists;
}

// Number 1 is the plain base name, 2 gives "-2", 3 gives "-3".
std::filesystem::path candidate(const std::filesystem::path& base, int number) {
    if (number <= 1)
        return base;
    return std::filesystem::path(base.string() + "-" + std::to_string(number));
}

// For "queue.json" the name is "queue.json.corrupt-" followed by the time in the given zone. The
// fixed POSIX locale keeps the digits and the calendar independent of the user's settings.
std::filesystem::path quarantineBase(const std::filesystem::path& file, Date now, const TimeZone& zone) {
    return file.parent_path() /
           (file.filename().string() + ".corrupt-" + formatDate(now, "yyyyMMdd-HHmmss", zone, "en_US_POSIX"));
}

// Looks from `from` upwards and stops at the limit, returning that last number without testing it.
// The result is only a hint, as another process can take the name at once; `moveNoReplace` has the
// final say.
int firstFreeNumber(const std::filesystem::path& base, FileSystem& fileSystem, int from) {
    int number = from;
    while (number < maxNameAttempts && fileSystem.exists(candidate(base, number)))
        ++number;
    return number;
}

// A copy of the queue file's bytes at `target`, owner-only from its creation and never over an existing
// item: written to a hidden file beside it, then moved into place without replacing anything.
void writeOwnerOnlyCopy(std::string_view bytes, const std::filesystem::path& target, FileSystem& fileSystem) {
    const std::filesystem::path partial =
        target.parent_path() / ("." + target.filename().string() + ".partial");
    // Written under a temporary name because an atomic write replaces what is at its path. Going
    // straight to the target could destroy an earlier set-aside file.
    fileSystem.writeAtomically(partial, bytes, 0600);
    try {
        fileSystem.moveNoReplace(partial, target);
    } catch (...) {
        // A failed cleanup is swallowed so that the error of the move itself gets out.
        // `quarantine` has to recognise a taken name in it to try the next one.
        try {
            fileSystem.remove(partial);
        } catch (const std::exception&) {
        }
        throw;
    }
}

// Moves the queue file aside (`bytes` null) or keeps a copy of `*bytes` under the first free set-aside
// name. Returns the set-aside file's name, or none after logging the failure.
std::optional<std::string> quarantine(const std::filesystem::path& file, std::string_view label, Date now,
                                      FileSystem& fileSystem, const TimeZone& zone,
                                      const std::string* bytes) {
    const std::filesystem::path base = quarantineBase(file, now, zone);
    try {
        // After a collision the search resumes one above the failed number, so each round makes
        // progress and the loop ends at the limit at the latest.
        for (int number = firstFreeNumber(base, fileSystem, 1);;
             number = firstFreeNumber(base, fileSystem, number + 1)) {
            const std::filesystem::path target = candidate(base, number);
            try {
                if (bytes) {
                    writeOwnerOnlyCopy(*bytes, target, fileSystem);
                } else {
                    // The item itself moves (a link stays a link); a file of an older version may be
                    // readable by others, its set-aside form is not.
                    fileSystem.moveNoReplace(file, target);
                    // A rename keeps the old mode, so permissions are narrowed after the move.
                    narrowSetAsideFile(target, fileSystem);
                }
                return target.filename().string();
            } catch (const Error& error) {
                // Taken since we looked: try the next name.
                if (!isNameTaken(error) || number >= maxNameAttempts)
                    throw;
            }
        }
    } catch (const std::exception& error) {
        logger().error("%{public}s: could not set the queue file aside: %{public}s", label,
                       localizedDescription(error));
        return std::nullopt;
    }
}

} // namespace

QueueFile::ElementCounts QueueFile::decodeElements(std::string_view data,
                                                   const ElementDecoder& decodeElement) {
    // A parse error leaves from here, before any element has reached the decoder. A caller that
    // gets an exception for a file that is no list therefore has no half-filled entries.
    Json root = json::parseJson(data);
    if (!root.is_array())
        throw DecodingError(DecodingError::Kind::typeMismatch, {},
                            "ожидался Array, а найдено " + std::string(root.type_name()));
    ElementCounts counts;
    counts.total = root.size();
    for (std::size_t index = 0; index < root.size(); ++index) {
        std::exception_ptr failure;
        try {
            decodeElement(root[index]);
        } catch (const DecodingError& error) {
            // The index is added to the error's path, so a failure in the third element is
            // reported under "[2]".
            failure = std::make_exception_ptr(error.nestedIn("[" + std::to_string(index) + "]"));
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (failure) {
            // Only the first failure is described, the others are just counted. If elements 1 and
            // 3 of five fail, the result is total 5, skipped 2 and the error of "[1]".
            if (counts.skipped == 0)
                counts.firstError = VelLog::describe(failure);
            ++counts.skipped;
        }
    }
    return counts;
}

QueueFile::LoadOutcome QueueFile::loadElements(const std::filesystem::path& file, std::string_view label,
                                               Date now, FileSystem& fileSystem, const TimeZone& zone,
                                               const ElementDecoder& decodeElement) {
    const std::string queue(label);
    std::string data;
    try {
        data = fileSystem.read(file);
    } catch (const std::exception&) {
        const std::exception_ptr error = std::current_exception();
        // No file yet is the normal state of a new queue: nothing loaded, saving allowed.
        if (isFileNotFound(error))
            return {};
        const std::string described = VelLog::describe(error);
        logger().error("%{public}s: cannot read the queue file: %{public}s — leaving it untouched", label,
                       described);
        VelLog::error(VelLog::Category::queue, "queueFileUnreadable",
                      {{"queue", queue}, {"error", described}});
        // The file exists and may hold good entries, so saving is forbidden; it would replace them
        // with a list that lacks them.
        return {.canSave = false};
    }
    // An empty file holds nothing worth keeping. Without this check it would fail to parse and be
    // set aside as corrupt.
    if (data.empty())
        return {};

    ElementCounts counts;
    try {
        counts = decodeElements(data, decodeElement);
    } catch (const std::exception&) {
        const std::string described = VelLog::describe(std::current_exception());
        // Null bytes mean that the file itself is moved, since none of its content is usable as a
        // list.
        const std::optional<std::string> keptAs = quarantine(file, label, now, fileSystem, zone, nullptr);
        logger().error(
            "%{public}s: the queue file is not a readable list (%{public}s) — set aside as %{public}s", label,
            described, keptAs.value_or("?"));
        VelLog::error(VelLog::Category::queue, "queueFileCorrupt",
                      {{"queue", queue}, {"error", described}, {"keptAs", keptAs.value_or("")}});
        // Once the file is moved away its path is free and saving harms nothing. If the move
        // failed, the damaged original is still there and must not be overwritten.
        return {.canSave = keptAs.has_value()};
    }
    if (counts.skipped == 0)
        return {};

    // The bytes already read are copied instead of renaming the file, so the queue's path is never
    // without its readable entries.
    const std::optional<std::string> keptAs = quarantine(file, label, now, fileSystem, zone, &data);
    if (!keptAs) {
        logger().error(
            "%{public}s: %{public}ld unreadable entries and no copy could be made — file left as is", label,
            counts.skipped);
        // The bad elements now exist only in this file, and a save would drop them for good.
        return {.canSave = false, .skipped = counts.skipped};
    }
    logger().error("%{public}s: %{public}ld of %{public}ld entries could not be read (%{public}s) — original "
                   "kept as %{public}s",
                   label, counts.skipped, counts.total, counts.firstError, *keptAs);
    VelLog::error(VelLog::Category::queue, "queueEntriesSkipped",
                  {{"queue", queue},
                   {"skipped", std::to_string(counts.skipped)},
                   {"total", std::to_string(counts.total)},
                   {"firstError", counts.firstError},
                   {"keptAs", *keptAs}});
    // `load` answers `rewrite` by saving the decoded entries over the file. Otherwise the next
    // load would meet the same bad elements and make yet another copy.
    return {.canSave = true, .skipped = counts.skipped, .rewrite = true};
}

void QueueFile::writeData(const std::string& data, const std::filesystem::path& file,
                          FileSystem& fileSystem) {
    // The temporary file of an atomic write needs an existing folder, so the parent is created
    // first.
    ensureParentDirectory(file, fileSystem);
    // Created 0600 before a byte is written, so the replacement never has wider permissions.
    fileSystem.writeAtomically(file, data, 0600);
}

bool QueueFile::saveData(const std::string& data, const std::filesystem::path& file, std::string_view label,
                         FileSystem& fileSystem) {
    try {
        writeData(data, file, fileSystem);
        return true;
    } catch (const std::exception& error) {
        logger().error("%{public}s: failed to save the queue file: %{public}s", label,
                       localizedDescription(error));
        VelLog::error(VelLog::Category::queue, "queueSaveFailed",
                      {{"queue", std::string(label)}, {"error", VelLog::describe(std::current_exception())}});
        // The exception ends here, and the return value is the caller's only sign that the entries
        // are not on disk.
        return false;
    }
}

// Only computes a name and creates or reserves nothing, so the caller still has to move without
// replacing.
std::filesystem::path QueueFile::quarantineURL(const std::filesystem::path& file, Date now,
                                               FileSystem& fileSystem, const TimeZone& zone) {
    const std::filesystem::path base = quarantineBase(file, now, zone);
    return candidate(base, firstFreeNumber(base, fileSystem, 1));
}

} // namespace velnor
