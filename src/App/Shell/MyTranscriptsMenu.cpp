/*
 * Keeps a submenu of recent transcript copies in step with the sync and opens the copy or folder
 * the user picks. Signals from the poll worker start sync runs; the sync answers through two
 * callbacks, one that raises banners and one that rebuilds the list. Work that waits runs in
 * coroutines that hold the menu and the sync weakly and check them before use, so either may go
 * away while a request is under way. start() installs the callbacks before it asks for the first
 * list.
 */
#include "App/Shell/MyTranscriptsMenu.hpp"

#include "Notifications/NotificationManager.hpp"
#include "Platform/Workspace.hpp"
#include "Services/Delivery/PollWorker.hpp"
#include "Services/Storage/StorageController.hpp"
#include "Support/Async.hpp"
#include "Support/Executor.hpp"
#include "Support/FileURL.hpp"
#include "Support/Text.hpp"

#include <utility>

namespace velnor {

namespace fs = std::filesystem;

namespace {

// Counted in grapheme clusters, not bytes: a Cyrillic letter takes two bytes in UTF-8 but counts
// once.
constexpr std::size_t titleCharacters = 40;

using Downloaded = MyTranscriptsSync::Downloaded;
using RecentFile = MyTranscriptsSync::RecentFile;
using Weak = LifetimeToken<MyTranscriptsMenu>::Weak;

// The poll worker's signals only start work; the run itself waits on the sync's executor.
void trigger(Executor& main, const std::weak_ptr<MyTranscriptsSync>& weak, MyTranscriptsSync::Trigger what) {
    // A signal that arrives after the sync is gone is dropped.
    if (auto sync = weak.lock())
        spawn(main, sync->sync(what));
}

// The list and the mode getter are taken by value because the coroutine outlives the call that
// made it. The queue and the notification manager are held by reference and must outlive it.
Task<void> announce(Executor& main, Weak weak, NotificationManager& notifications,
                    std::vector<Downloaded> list, std::function<std::optional<std::string>()> instanceMode) {
    co_await resumeOn(main);
    // Checked only after the hop to the main queue; without the menu no banner is raised, even
    // though the copies were downloaded.
    if (!weak.get())
        co_return;
    std::vector<NotificationManager::ReadyTranscript> ready;
    ready.reserve(list.size());
    for (const Downloaded& entry : list)
        ready.push_back({entry.id, entry.title, entry.fileURL});
    // An empty getter counts as no instance mode.
    notifications.notifyMyTranscriptsReady(ready, instanceMode ? instanceMode() : std::nullopt);
}

Task<void> showOnMain(Executor& main, Weak weak, std::vector<RecentFile> files) {
    co_await resumeOn(main);
    if (MyTranscriptsMenu* self = weak.get())
        self->show(files);
}

Task<void> configureThenRefresh(Executor& main, Weak weak, std::weak_ptr<MyTranscriptsSync> weakSync,
                                MyTranscriptsSync::Announcer announcer,
                                MyTranscriptsSync::RecentChanged recent) {
    // configure is awaited first so that the callbacks are in place before the first list is
    // requested; a change after that read is then reported through them. When the sync is already
    // gone, refreshMenu still counts the request but loads nothing.
    if (auto sync = weakSync.lock())
        co_await sync->configure(std::move(announcer), std::move(recent));
    co_await resumeOn(main);
    if (MyTranscriptsMenu* self = weak.get())
        self->refreshMenu();
}

} // namespace

MyTranscriptsMenu::MyTranscriptsMenu(Dependencies dependencies)
    : deps_(std::move(dependencies))
    , menuItem_(makeMenuItem()) {
    // Gives the menu its folder row and the empty row until the first list comes. The handlers
    // need self_, which is ready here because all members are initialised before the constructor
    // body runs.
    show({});
}

std::shared_ptr<MenuItem> MyTranscriptsMenu::makeMenuItem() {
    auto item = MenuItem::make(std::string(title));
    item->setIdentifier("myTranscripts");
    item->setSubmenu(std::make_shared<Menu>());
    return item;
}

void MyTranscriptsMenu::start(PollWorker& pollWorker,
                              std::function<std::optional<std::string>()> instanceMode) {
    instanceMode_ = std::move(instanceMode);
    Executor& main = deps_.mainQueue;
    const std::weak_ptr<MyTranscriptsSync> sync = deps_.sync.weak_from_this();
    // The signal handlers capture the queue and a weak sync but not the menu, so they go on
    // triggering runs after the menu is destroyed. The queue must outlive them.
    pollWorker.onTranscriptReady = [&main, sync](std::int64_t id) {
        trigger(main, sync, MyTranscriptsSync::Trigger::transcriptReady(id));
    };
    pollWorker.onServerAnswersAgain = [&main, sync] {
        trigger(main, sync, MyTranscriptsSync::Trigger::serverAnswersAgain());
    };

    const Weak weak = self_.weak();
    NotificationManager& notifications = deps_.notifications;
    // The sync outlives the menu: both hold the menu weakly and look at it only on the main queue.
    MyTranscriptsSync::Announcer announcer = [&main, weak, &notifications,
                                              instanceMode = instanceMode_](std::vector<Downloaded> list) {
        return announce(main, weak, notifications, std::move(list), instanceMode);
    };
    MyTranscriptsSync::RecentChanged recent = [&main, weak](std::vector<RecentFile> files) {
        return showOnMain(main, weak, std::move(files));
    };
    spawn(main, configureThenRefresh(main, weak, sync, std::move(announcer), std::move(recent)));
}

void MyTranscriptsMenu::refreshMenu() {
    // Counts requests, not finished rebuilds: it rises even if the sync turns out to be gone.
    ++refreshes_;
    spawn(deps_.mainQueue, refresh(self_.weak(), deps_.sync.weak_from_this()));
}

// Static, with weak handles, because the menu may be destroyed while the list is awaited. The
// locked pointer keeps the sync alive across that wait; the menu is looked up again afterwards.
Task<void> MyTranscriptsMenu::refresh(Weak weak, std::weak_ptr<MyTranscriptsSync> weakSync) {
    auto sync = weakSync.lock();
    if (!sync)
        co_return;
    std::vector<RecentFile> files = co_await sync->recentFiles(recentCount);
    if (MyTranscriptsMenu* self = weak.get())
        self->show(files);
}

void MyTranscriptsMenu::show(const std::vector<RecentFile>& files) {
    const std::shared_ptr<Menu>& menu = submenu();
    menu->removeAllItems();
    menu->addItem(MenuItem::make(std::string(openFolderTitle), [weak = self_.weak()](MenuItem&) {
        if (MyTranscriptsMenu* self = weak.get())
            self->openFolder();
    }));
    menu->addItem(MenuItem::separator());
    if (files.empty()) {
        // No action: the row is shown disabled.
        menu->addItem(MenuItem::make(std::string(emptyTitle)));
        return;
    }
    // The length is not limited here. refresh() asks for recentCount files, while a list pushed by
    // the sync is shown in full.
    for (const RecentFile& file : files) {
        auto item =
            MenuItem::make(menuTitle(file, deps_.timeZone()), [weak = self_.weak()](MenuItem& chosen) {
                if (MyTranscriptsMenu* self = weak.get())
                    self->openFile(chosen);
            });
        // The row carries its own path, which openFile() reads back from the chosen item, so the
        // handler need not capture the file.
        item->setRepresentedText(file.fileURL.string());
        item->setToolTip(file.fileURL.filename().string());
        menu->addItem(std::move(item));
    }
}

std::string MyTranscriptsMenu::menuTitle(const RecentFile& file, const TimeZone& zone) {
    std::string name = file.title;
    const std::vector<std::string> clusters = text::graphemeClusters(name);
    // A title of exactly 40 clusters stays whole; one of 41 keeps its first 40 and gains "…".
    // Joining whole clusters never splits a letter from its combining marks. A start on 5 March at
    // 14:07 in the given zone puts "05.03 14:07 — " in front.
    if (clusters.size() > titleCharacters) {
        name.clear();
        for (std::size_t i = 0; i < titleCharacters; ++i)
            name += clusters[i];
        name += "…";
    }
    return formatDate(file.startedAt, "dd.MM HH:mm", zone, "ru_RU") + " — " + name;
}

void MyTranscriptsMenu::openFile(const MenuItem& item) {
    const std::optional<std::string>& path = item.representedText();
    if (!path)
        return;
    const fs::path file(*path);
    Workspace& workspace = deps_.workspace;
    // Reuses the action behind the banner, with the values it expects under its two keys: for
    // "/a/b.txt" the folder is "/a". The opener captures the workspace rather than the menu, and
    // opens nothing if the encoded path does not parse as a URL.
    deps_.notifications.performMyTranscriptsAction(
        {{"fileURL", file.string()}, {"folderURL", file.parent_path().string()}},
        [&workspace](const fs::path& copy) {
            if (auto url = Url::parse(FileURL::encode(copy)))
                workspace.open(*url);
        },
        StorageController::workspaceOpener(workspace));
}

void MyTranscriptsMenu::openFolder() {
    spawn(deps_.mainQueue, openFolderWhenKnown(self_.weak(), deps_.sync.weak_from_this()));
}

// Waits for the sync to name the folder, then needs the menu again for its workspace; if the menu
// went away meanwhile, nothing opens.
Task<void> MyTranscriptsMenu::openFolderWhenKnown(Weak weak, std::weak_ptr<MyTranscriptsSync> weakSync) {
    auto sync = weakSync.lock();
    if (!sync)
        co_return;
    const fs::path folder = co_await sync->currentFolder();
    if (MyTranscriptsMenu* self = weak.get())
        StorageController::workspaceOpener(self->deps_.workspace)(folder);
}

} // namespace velnor
