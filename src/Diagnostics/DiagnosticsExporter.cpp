/*
 * Builds a zip of scrubbed log copies plus a manifest and puts it where the user chose. The
 * interactive path settles the destination, manifest text and sensitive words first, then hands
 * copies of them to a background task that does the blocking work. That work stages plain files in
 * a temporary folder, has a child process pack them into a partial archive, and renames the result
 * onto the destination. Nothing is shared between exports except the objects the caller passes in.
 * Problems surface as exceptions, with packing trouble turned into zipFailed.
 */
#include "Diagnostics/DiagnosticsExporter.hpp"

#include "Platform/BundleInfo.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/Dialogs.hpp"
#include "Platform/SystemFolders.hpp"
#include "Platform/SystemInformation.hpp"
#include "Platform/Workspace.hpp"
#include "Services/Log/DiagnosticsScrubber.hpp"
#include "Services/Log/VelLog.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/Files.hpp"
#include "Support/Gzip.hpp"
#include "Support/Text.hpp"
#include "Support/Uuid.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace velnor {

namespace {

constexpr std::string_view exportErrorDomain = "Velnor.DiagnosticsExporter.ExportError";

// Only zipFailed uses `text`; for noLogDirectory it is ignored.
std::string describeKind(DiagnosticsExporter::ExportError::Kind kind, const std::string& text) {
    if (kind == DiagnosticsExporter::ExportError::Kind::noLogDirectory)
        return "Папка логов не найдена";
    return "Не удалось упаковать архив: " + text;
}

void writePlain(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check matters: buffered bytes may fail to reach the disk only now. A
    // failed open or write also leaves the stream in a failed state, so the one test below covers
    // all three steps.
    out.close();
    if (!out)
        throw posixError(errno != 0 ? errno : EIO, "write " + path.string());
}

// Must not throw, since it runs inside a catch block where a new exception would hide the original
// one. A path that does not exist is no error.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The file's name in the archive and its scrubbed text; none when it cannot be read or decompressed.
std::optional<std::pair<std::string, std::string>> exportedLog(const fs::path& file,
                                                               const std::vector<std::string>& sensitive) {
    std::string bytes;
    try {
        bytes = readFile(file);
    } catch (const std::exception&) {
        // An unreadable log is left out of the archive instead of ending the export.
        return std::nullopt;
    }
    std::string name = file.filename().string();
    if (file.extension() == ".gz") {
        try {
            bytes = Gzip::decompress(bytes);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        // Drops just the last extension, since the content is now plain text: "velnor.log.1.gz" is
        // stored as "velnor.log.1".
        name = file.stem().string();
    }
    // Sanitizing comes first, so the scrubber works on valid UTF-8 even when a log holds broken
    // bytes.
    return std::pair{name, DiagnosticsScrubber::scrub(text::sanitizeUtf8(bytes), sensitive)};
}

// The "g" format leaves out trailing zeros: 120000 ms gives "120" and 1500 ms gives "1.5".
std::string secondsText(std::chrono::milliseconds duration) {
    return fmt::format("{:g}", std::chrono::duration<double>(duration).count());
}

} // namespace

// The error code is the enumerator's position, zipFailed 0 and noLogDirectory 1, so reordering
// Kind changes the codes. The base is initialised before the members, so describeKind reads `text`
// before it is moved into text_.
DiagnosticsExporter::ExportError::ExportError(Kind kind, std::string text)
    : Error(describeKind(kind, text), std::string(exportErrorDomain), static_cast<std::int64_t>(kind),
            nullptr, "DiagnosticsExporter.ExportError")
    , kind_(kind)
    , text_(std::move(text)) {}

DiagnosticsExporter::ExportError DiagnosticsExporter::ExportError::zipFailed(std::string text) {
    return ExportError(Kind::zipFailed, std::move(text));
}

DiagnosticsExporter::ExportError DiagnosticsExporter::ExportError::noLogDirectory() {
    return ExportError(Kind::noLogDirectory, {});
}

fs::path DiagnosticsExporter::bundledArchiveTool(const BundleInfo& bundle) {
    return bundle.bundlePath() / "Contents" / "MacOS" / archiveToolName;
}

std::string DiagnosticsExporter::defaultFileName(Date now) {
    std::string stamp = formatIso8601(now);
    // The time part of an ISO 8601 stamp contains colons, which Finder does not accept in file
    // names: "09:15:00" becomes "09-15-00".
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    return "velnor-diagnostics-" + stamp + ".zip";
}

void DiagnosticsExporter::runZip(const fs::path& zip, const fs::path& folder, const ArchiveTool& tool) {
    ChildProcessRequest request{tool.program,
                                {"zip", zip.string(), folder.string()},
                                tool.timeout,
                                tool.terminateGrace,
                                tool.killGrace};
    ChildProcessResult result;
    try {
        result = tool.processes.run(request);
    } catch (const Error& error) {
        // A tool that could not be run is reported like one that failed, so callers handle one
        // kind of packing error.
        throw ExportError::zipFailed(VelLog::describe(error));
    }
    // Tested before the exit status, so a run that was cut short is reported as a time-out and not
    // by the status or signal it ended with.
    if (result.timedOut)
        throw ExportError::zipFailed(
            fmt::format("{} не ответил за {} с", archiveToolName, secondsText(tool.timeout)));
    // exitStatus is optional, and an empty one does not equal 0, so a process ended by a signal
    // goes on to the error path.
    if (result.exitStatus == 0)
        return;
    std::string output = text::trimmed(text::sanitizeUtf8(result.output));
    // A silent failure still needs a text: status 2 gives "exit 2"; without a status the signal
    // number is used, and without either, -1.
    if (output.empty())
        output = "exit " + std::to_string(result.exitStatus.value_or(result.signal.value_or(-1)));
    throw ExportError::zipFailed(std::move(output));
}

fs::path DiagnosticsExporter::exportArchive(const fs::path& logDirectory, const fs::path& destination,
                                            const std::string& manifest,
                                            const std::vector<std::string>& sensitiveWords,
                                            const fs::path& temporaryFolder, const ArchiveTool& tool) {
    // The random part keeps exports that run at the same time out of each other's staging folder.
    const fs::path staging = temporaryFolder / ("velnor-diagnostics-" + Uuid::random().toString());
    createDirectories(staging);
    // Placed in the destination's own folder because a rename is atomic only within one file
    // system. The leading dot hides it in Finder while it is being written.
    const fs::path partial = destination.parent_path() / ("." + destination.filename().string() + "." +
                                                          Uuid::random().toString() + ".partial.zip");
    try {
        std::error_code listing;
        // Uses the non-throwing listing: an error ends the loop, and the archive is made from what
        // was staged so far, possibly the manifest alone.
        for (fs::directory_iterator it(logDirectory, listing), end; !listing && it != end;
             it.increment(listing)) {
            const fs::path file = it->path();
            if (!file.filename().string().starts_with("velnor.l"))
                continue;
            const auto log = exportedLog(file, sensitiveWords);
            if (log)
                writePlain(staging / log->first, log->second);
        }
        writePlain(staging / "manifest.json", manifest);
        // The tool packs the folder as it stands, so every staged file must be written and closed
        // by now.
        runZip(partial, staging, tool);
        // One rename replaces an existing file only with the complete archive: no moment without either.
        fs::rename(partial, destination);
    } catch (...) {
        // The partial archive may be absent, half written or complete but not renamed; removal
        // covers each case. The bare rethrow keeps the exception's type.
        removeQuietly(partial);
        removeQuietly(staging);
        throw;
    }
    // After the rename the partial name no longer exists, so only the staging folder is left to
    // remove.
    removeQuietly(staging);
    return destination;
}

namespace {

// Outside the coroutine, so no lambda with captures is a temporary of its frame (GCC 12).
TaskHandle<fs::path> startExport(Executor& background, fs::path logs, fs::path target, std::string manifest,
                                 std::vector<std::string> sensitive, fs::path temporary,
                                 DiagnosticsExporter::ArchiveTool tool) {
    // Captures by value because the work outlives this call. `tool` still holds a reference to its
    // ChildProcesses, which must live until the task ends.
    return spawn(background, [=]() -> Task<fs::path> {
        co_return DiagnosticsExporter::exportArchive(logs, target, manifest, sensitive, temporary, tool);
    });
}

} // namespace

void DiagnosticsExporter::revealLogFolder(Workspace& workspace, const std::optional<fs::path>& logDirectory) {
    if (logDirectory)
        workspace.revealInFileManager(*logDirectory);
}

Json DiagnosticsExporter::buildManifest(Date now, const BundleInfo& bundle, const SystemInformation& system,
                                        std::int64_t pendingTranscripts, std::int64_t deadLetters) {
    // Values the bundle or system cannot supply become "?", so the manifest has the same keys on
    // every machine.
    return Json{
        {"timestamp", formatIso8601(now)},
        {"app",
         {{"version", bundle.string(InfoKey::shortVersion).value_or("?")},
          {"build", bundle.string(InfoKey::bundleVersion).value_or("?")},
          {"bundleId", bundle.bundleIdentifier().value_or("?")}}},
        {"system",
         {{"os", system.operatingSystemVersion()}, {"model", system.hardwareModel().value_or("?")}}},
        {"pendingTranscripts", pendingTranscripts},
        {"deadLetters", deadLetters},
    };
}

// Both parameters are taken by value, so they live in the coroutine frame across the suspension.
// The objects that `with` refers to must outlive the whole export.
Task<std::optional<fs::path>> DiagnosticsExporter::exportWithSavePanel(std::optional<std::string> userName,
                                                                       Interactive with) {
    if (!with.logDirectory)
        throw ExportError::noLogDirectory();
    const std::optional<fs::path> destination = with.dialogs.chooseSaveLocation({
        .title = "Сохранить диагностику",
        .proposedName = defaultFileName(with.clock.now()),
        .allowedExtensions = {"zip"},
        .canCreateFolders = true,
        .startFolder = with.folders.downloads(),
    });
    // The manifest and the sensitive words are gathered only after this point, so a cancelled
    // panel costs no such work.
    if (!destination)
        co_return std::nullopt;
    // nlohmann's objects keep their keys sorted; indented as the platform's pretty printing.
    const std::string manifest = with.buildManifest().dump(2);
    const std::vector<std::string> sensitive = with.sensitiveWords(userName);
    // Gives pending log lines up to half a second to reach the files before these are copied.
    VelLog::flush(std::chrono::milliseconds(500));
    auto work = startExport(with.background, *with.logDirectory, *destination, manifest, sensitive,
                            with.folders.temporary(), with.tool);
    // An exception from the background work resurfaces here, so the event below is logged only
    // once the archive is in place.
    fs::path saved = co_await work.value();
    VelLog::info(VelLog::Category::system, "diagnosticsExported", {{"file", "zip"}});
    co_return saved;
}

} // namespace velnor
