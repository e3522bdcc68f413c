#pragma once

#include "Dictation/DictationController.hpp"
#include "Platform/ViewNode.hpp"
#include "Services/Server/PairingPayloads.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/Task.hpp"
#include "Views/ConnectionTab.hpp"
#include "Views/ModelTab.hpp"
#include "Views/RecordingTab.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class HotKeyManager;
class SettingsManager;
class ShortcutsSection;
class UpdateController;

// The settings window's content: four tabs at a fixed size. The tab shown first is the creator's
// choice only when the view is built; afterwards it is the user's, kept while the view lives. Each time
// the content appears it refreshes, in the background, what the server publishes about itself and
// remembers it per server, so the pairing texts follow the server's current choice. Main queue only.
class SettingsView {
public:
    struct Tab {
        std::string_view label;
        std::string_view symbol;
        std::string_view tag;
    };
    static constexpr std::array<Tab, 4> tabs = {
        Tab{"Общие", "gear", "general"}, Tab{"Запись", "mic", "recording"}, Tab{"Модель", "cpu", "model"},
        Tab{"Подключение", "network", "connection"}};
    static constexpr double width = 560;
    static constexpr double height = 480;
    static constexpr std::string_view tabsId = "settings.tabs";

    // What the general tab receives besides the settings store.
    struct GeneralInputs {
        // Waits for one press of the dictation key.
        std::function<Task<DictationController::HotkeyProbeResult>()> probeHotkey;
        // True while a tab captures a key, false when it stops.
        std::function<void(bool)> keyRecording;
        HotKeyManager* shortcuts = nullptr;
        // The dictation controller's state, asked for when the tab needs it.
        std::function<PublishedView<DictationController::State>()> dictationState;
        UpdateController* updates = nullptr;
    };

    struct Dependencies {
        Executor& mainQueue;
        SettingsManager& settings;
        std::string initialTab;
        GeneralInputs general;
        // The recording tab's shortcuts section; none without a shortcut manager. Outlives the view.
        ShortcutsSection* shortcutsSection = nullptr;
        // Whether the speech model in the application is usable, asked at every drawing.
        std::function<bool()> modelAvailable;
        // The server's public configuration and the address the request went to.
        std::function<Task<PublicConfigWithServer>()> fetchPublicConfig;
        ConnectionTab::Dependencies connection;
    };

    explicit SettingsView(Dependencies dependencies);
    ~SettingsView();
    SettingsView(const SettingsView&) = delete;
    SettingsView& operator=(const SettingsView&) = delete;

    ViewNode body();
    // The content was shown: one refresh of the public configuration. Failures are dropped silently.
    void appear();

    const std::string& selectedTab() const { return selectedTab_; }
    // The user's choice of tab; an unknown tag is ignored.
    void select(const std::string& tag);

    RecordingTab& recordingTab() { return recording_; }
    ConnectionTab& connectionTab() { return connection_; }
    // Moves whenever what body() shows may have changed.
    PublishedView<std::uint64_t> revision() { return PublishedView<std::uint64_t>(revision_); }

private:
    using Weak = LifetimeToken<SettingsView>::Weak;

    static Task<void> refresh(Weak weak, std::function<Task<PublicConfigWithServer>()> fetch);
    ViewNode generalTabBody();
    void changed() { revision_.set(revision_.get() + 1); }

    Dependencies deps_;
    std::string selectedTab_;
    RecordingTab recording_;
    ModelTab model_;
    ConnectionTab connection_;
    std::vector<Subscription> subscriptions_;
    Published<std::uint64_t> revision_{0};
    LifetimeToken<SettingsView> self_{this};
};

} // namespace velnor
