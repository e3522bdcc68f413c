#pragma once

#include "Platform/ViewNode.hpp"
#include "Services/Server/PairingPayloads.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/Task.hpp"
#include "Views/ConnectionTab.hpp"
#include "Views/GeneralTab.hpp"
#include "Views/ModelTab.hpp"
#include "Views/RecordingTab.hpp"
#include "Views/UpdatesSection.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class SettingsManager;
class ShortcutsSection;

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

    struct Dependencies {
        Executor& mainQueue;
        SettingsManager& settings;
        std::string initialTab;
        GeneralTab::Dependencies general;
        // The update controller when the application has one: the General tab then shows its section.
        // Outlives the view.
        UpdateController* updates = nullptr;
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
    // The content was shown: the selected tab appears, and one refresh of the public configuration
    // starts. Failures are dropped silently.
    void appear();
    // The content left the screen (its window closed): the selected tab disappears, which ends any key
    // capture it runs.
    void disappear();

    const std::string& selectedTab() const { return selectedTab_; }
    // The user's choice of tab; an unknown tag is ignored. On screen, the tab left disappears and the
    // chosen one appears.
    void select(const std::string& tag);

    GeneralTab& generalTab() { return *general_; }
    RecordingTab& recordingTab() { return recording_; }
    ConnectionTab& connectionTab() { return connection_; }
    // Moves whenever what body() shows may have changed.
    PublishedView<std::uint64_t> revision() { return PublishedView<std::uint64_t>(revision_); }

private:
    using Weak = LifetimeToken<SettingsView>::Weak;

    static Task<void> refresh(Weak weak, std::function<Task<PublicConfigWithServer>()> fetch);
    void tabAppeared(std::string_view tag);
    void tabDisappeared(std::string_view tag);
    void changed() { revision_.set(revision_.get() + 1); }

    Dependencies deps_;
    std::string selectedTab_;
    bool onScreen_ = false;
    std::unique_ptr<UpdatesSection> updates_;
    std::unique_ptr<GeneralTab> general_;
    RecordingTab recording_;
    ModelTab model_;
    ConnectionTab connection_;
    std::vector<Subscription> subscriptions_;
    Published<std::uint64_t> revision_{0};
    LifetimeToken<SettingsView> self_{this};
};

} // namespace velnor
