#pragma once

#include "Platform/ViewNode.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/Task.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class Executor;
class SettingsManager;

// The lower part of the connection tab: the crash-report switch, the log folder, and the diagnostics
// archive the user saves for support. The reporting, the log and the archive are made elsewhere; this
// binds the setting and starts the two file actions. The last export's line and file stay for as long
// as the section lives (the settings window keeps it until the application quits). Main queue only.
class DiagnosticsSection {
public:
    struct Ids {
        static constexpr std::string_view sendCrashReports = "diagnostics.sendCrashReports";
        static constexpr std::string_view openLogFolder = "diagnostics.openLogFolder";
        static constexpr std::string_view exportArchive = "diagnostics.export";
        static constexpr std::string_view exportStatus = "diagnostics.exportStatus";
        static constexpr std::string_view revealExport = "diagnostics.revealExport";
    };

    static constexpr std::string_view packing = "Упаковываем архив…";

    // The interactive export: a save panel, then the archive; none when the panel was cancelled.
    using Export =
        std::function<Task<std::optional<std::filesystem::path>>(std::optional<std::string> userName)>;

    struct Dependencies {
        Executor& mainQueue;
        SettingsManager& settings;
        Export exportArchive;
        // Shows the log folder in the file manager; nothing when the log has no location.
        std::function<void()> revealLogFolder;
        // Shows one file selected in its folder.
        std::function<void(const std::filesystem::path&)> revealFile;
    };

    explicit DiagnosticsSection(Dependencies dependencies);
    ~DiagnosticsSection();
    DiagnosticsSection(const DiagnosticsSection&) = delete;
    DiagnosticsSection& operator=(const DiagnosticsSection&) = delete;

    // The three sections, in order.
    std::vector<ViewNode> sections();

    // "Скачать диагностику": never refused, even while another export runs; each export writes its
    // outcome when it ends, so the last to end wins.
    void startExport();

    const std::optional<std::string>& exportStatus() const { return exportStatus_; }
    const std::optional<std::filesystem::path>& lastExport() const { return lastExport_; }
    // Moves whenever what sections() shows may have changed.
    PublishedView<std::uint64_t> revision() { return PublishedView<std::uint64_t>(revision_); }

private:
    using Weak = LifetimeToken<DiagnosticsSection>::Weak;

    static Task<void> runExport(Weak weak, Export exporter, std::optional<std::string> userName);
    void changed() { revision_.set(revision_.get() + 1); }

    Dependencies deps_;
    std::optional<std::string> exportStatus_;
    std::optional<std::filesystem::path> lastExport_;
    std::vector<Subscription> subscriptions_;
    Published<std::uint64_t> revision_{0};
    LifetimeToken<DiagnosticsSection> self_{this};
};

} // namespace velnor
