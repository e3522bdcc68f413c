#pragma once

#include "Platform/ViewNode.hpp"
#include "Support/Published.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace velnor {

class SettingsManager;
class ShortcutsSection;

// The settings tab about when meetings are recorded: the global shortcuts (when the window has a
// shortcut manager), call detection's warnings while it cannot see calls, the two automation switches
// and the meeting services watched. Every switch writes its setting at once; the shell and call
// detection follow the settings. Main queue only.
class RecordingTab {
public:
    struct Ids {
        static constexpr std::string_view autoRecord = "recording.autoRecord";
        static constexpr std::string_view autoStop = "recording.autoStop";
        static constexpr std::string_view detection = "recording.detection";
        static constexpr std::string_view watchZoom = "recording.watch.zoom";
        static constexpr std::string_view watchTelemost = "recording.watch.telemost";
        static constexpr std::string_view watchMeet = "recording.watch.meet";
        static constexpr std::string_view watchTeams = "recording.watch.teams";
        static constexpr std::string_view watchDiscord = "recording.watch.discord";
    };

    static constexpr std::string_view accessibilityWarning =
        "Нет доступа к «Универсальному доступу» — заголовки окон Zoom, Телемоста и Teams не читаются, "
        "автозапись "
        "для них не сработает. Системные настройки → Конфиденциальность и безопасность → Универсальный "
        "доступ → "
        "включите Velnor.";
    static constexpr std::string_view automationWarning =
        "Нет доступа к управлению браузером — звонки в Chrome, Яндекс.Браузере и других браузерах не "
        "определяются. Системные настройки → Конфиденциальность и безопасность → Автоматизация → включите "
        "Velnor для нужного браузера.";

    // `shortcuts` is the window's shortcuts section, none when the window has no shortcut manager. Both
    // outlive the tab.
    RecordingTab(SettingsManager& settings, ShortcutsSection* shortcuts);
    ~RecordingTab();
    RecordingTab(const RecordingTab&) = delete;
    RecordingTab& operator=(const RecordingTab&) = delete;

    ViewNode body();
    // Moves whenever what body() shows may have changed (a setting, the shortcuts section).
    PublishedView<std::uint64_t> revision() { return PublishedView<std::uint64_t>(revision_); }

private:
    void changed() { revision_.set(revision_.get() + 1); }

    SettingsManager& settings_;
    ShortcutsSection* shortcuts_;
    std::vector<Subscription> subscriptions_;
    Published<std::uint64_t> revision_{0};
};

} // namespace velnor
