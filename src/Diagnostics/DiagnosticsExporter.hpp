#pragma once

#include "Support/Dates.hpp"
#include "Support/Error.hpp"
#include "Support/Json.hpp"
#include "Support/Task.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

class BundleInfo;
class ChildProcesses;
class Clock;
class Dialogs;
class Executor;
class SystemFolders;
class SystemInformation;
class Workspace;

// The diagnostics archive the user saves for support: every structured-log file, decompressed and
// scrubbed, plus "manifest.json", in one zip. Nothing is sent anywhere.
class DiagnosticsExporter {
public:
    class ExportError : public Error {
    public:
        enum class Kind { zipFailed, noLogDirectory };
        static ExportError zipFailed(std::string text);
        static ExportError noLogDirectory();
        Kind kind() const { return kind_; }
        const std::string& text() const { return text_; }

    private:
        ExportError(Kind kind, std::string text);
        Kind kind_;
        std::string text_;
    };

    // The packing program and how long it may take. The tool writes the zip with libarchive in a
    // process of its own.
    struct ArchiveTool {
        ChildProcesses& processes;
        std::filesystem::path program;
        std::chrono::milliseconds timeout{120'000};
        std::chrono::milliseconds terminateGrace{3'000};
        std::chrono::milliseconds killGrace{3'000};
    };

    // What the interactive export takes from the application.
    struct Interactive {
        Dialogs& dialogs;
        const SystemFolders& folders;
        const Clock& clock;
        Executor& background; // the file work runs here
        ArchiveTool tool;
        std::optional<std::filesystem::path> logDirectory;
        std::function<Json()> buildManifest;
        std::function<std::vector<std::string>(const std::optional<std::string>&)> sensitiveWords;
    };

    // The whole interactive export, on the main executor: no log folder throws noLogDirectory before
    // any panel; a cancelled panel gives none; otherwise the archive's location.
    static Task<std::optional<std::filesystem::path>> exportWithSavePanel(std::optional<std::string> userName,
                                                                          Interactive with);

    // Shows the log folder selected in the file manager; nothing when the log has no location.
    static void revealLogFolder(Workspace& workspace,
                                const std::optional<std::filesystem::path>& logDirectory);

    // The manifest: "timestamp", "app", "system", "pendingTranscripts", "deadLetters".
    static Json buildManifest(Date now, const BundleInfo& bundle, const SystemInformation& system,
                              std::int64_t pendingTranscripts, std::int64_t deadLetters);

    static constexpr std::string_view archiveToolName = "velnor-archive-tool";
    static std::filesystem::path bundledArchiveTool(const BundleInfo& bundle);

    // Builds the archive at `destination` from the "velnor.l*" files of `logDirectory`, the manifest
    // bytes and the sensitive words; blocking. Works in a staging folder inside `temporaryFolder` and
    // a partial archive beside the destination, both removed whatever happens; the destination is
    // replaced only by a complete archive. Returns `destination`.
    static std::filesystem::path
    exportArchive(const std::filesystem::path& logDirectory, const std::filesystem::path& destination,
                  const std::string& manifest, const std::vector<std::string>& sensitiveWords,
                  const std::filesystem::path& temporaryFolder, const ArchiveTool& tool);

    // "velnor-diagnostics-2025-03-01T09-15-00Z.zip" for that moment.
    static std::string defaultFileName(Date now);

    // Packs `folder` into the new file `zip`; throws zipFailed with the tool's output, "exit N", or
    // the time-out.
    static void runZip(const std::filesystem::path& zip, const std::filesystem::path& folder,
                       const ArchiveTool& tool);
};

} // namespace velnor
