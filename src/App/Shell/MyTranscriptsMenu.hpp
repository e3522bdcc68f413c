#pragma once

#include "Platform/Menu.hpp"
#include "Services/MyTranscripts/MyTranscriptsSync.hpp"
#include "Support/Dates.hpp"
#include "Support/LifetimeToken.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class Executor;
class NotificationManager;
class PollWorker;
class Workspace;

// The status menu's "Мои расшифровки" submenu: the five newest local copies of the user's transcripts
// and the folder that holds them. It is also where the download meets the application: the poll
// worker's signals become sync triggers, new copies become banners, and every run that changed the
// copies refreshes the list. Main queue only; the sync's work runs on the sync's own executor.
class MyTranscriptsMenu {
public:
    using RecentFile = MyTranscriptsSync::RecentFile;

    struct Dependencies {
        Executor& mainQueue;
        // Owned by a shared_ptr (MyTranscriptsSync::create); outlives the menu.
        MyTranscriptsSync& sync;
        NotificationManager& notifications;
        // Opens copies and their folder.
        Workspace& workspace;
        // The zone of the item titles, read for each item.
        std::function<TimeZone()> timeZone = [] { return TimeZone::current(); };
    };

    static constexpr std::string_view title = "Мои расшифровки";
    static constexpr std::string_view openFolderTitle = "Открыть папку";
    static constexpr std::string_view emptyTitle = "Пока нет расшифровок";
    static constexpr std::size_t recentCount = 5;

    explicit MyTranscriptsMenu(Dependencies dependencies);
    MyTranscriptsMenu(const MyTranscriptsMenu&) = delete;
    MyTranscriptsMenu& operator=(const MyTranscriptsMenu&) = delete;

    // The status-menu row titled "Мои расшифровки" with an empty submenu, as a new menu starts; the
    // status menu's own tests lay it out without a sync.
    static std::shared_ptr<MenuItem> makeMenuItem();

    // Always visible; its submenu holds the list.
    const std::shared_ptr<MenuItem>& menuItem() const { return menuItem_; }
    const std::shared_ptr<Menu>& submenu() const { return menuItem_->submenu(); }

    // Hands the poll worker's two signals to the sync and gives the sync the banner and the list
    // refresh; then refreshes. `instanceMode` is read on the main queue when a banner is due.
    void start(PollWorker& pollWorker, std::function<std::optional<std::string>()> instanceMode);
    // Asks the sync for the newest copies and shows them when they come; returns at once.
    void refreshMenu();
    // Rebuilds the submenu.
    void show(const std::vector<RecentFile>& files);
    // "dd.MM HH:mm — " and the title, cut to 40 characters and "…".
    static std::string menuTitle(const RecentFile& file, const TimeZone& zone);
    // The chosen copy, or its folder once the copy is gone.
    void openFile(const MenuItem& item);
    // The copies folder, created when missing.
    void openFolder();

    int refreshCount() const { return refreshes_; }

private:
    using Weak = LifetimeToken<MyTranscriptsMenu>::Weak;

    static Task<void> refresh(Weak weak, std::weak_ptr<MyTranscriptsSync> sync);
    static Task<void> openFolderWhenKnown(Weak weak, std::weak_ptr<MyTranscriptsSync> sync);

    Dependencies deps_;
    std::shared_ptr<MenuItem> menuItem_;
    std::function<std::optional<std::string>()> instanceMode_;
    int refreshes_ = 0;
    LifetimeToken<MyTranscriptsMenu> self_{this};
};

} // namespace velnor
