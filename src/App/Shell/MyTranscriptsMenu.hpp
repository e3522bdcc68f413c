#pragma once

#include "Platform/Menu.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velnor {

class PollWorker;

// The status menu's "Мои расшифровки" submenu. Until the download of the user's transcripts exists it
// lists nothing and leaves the poll worker's callbacks alone; the item is there so the menu has its
// final shape. Main queue only.
class MyTranscriptsMenu {
public:
    static constexpr std::string_view title = "Мои расшифровки";
    static constexpr std::string_view emptyTitle = "Пока нет расшифровок";

    MyTranscriptsMenu();
    MyTranscriptsMenu(const MyTranscriptsMenu&) = delete;
    MyTranscriptsMenu& operator=(const MyTranscriptsMenu&) = delete;

    // Always visible; its submenu holds the list.
    const std::shared_ptr<MenuItem>& menuItem() const { return menuItem_; }
    // Rebuilds the list from what has been downloaded; with nothing downloaded yet, the empty list.
    void refreshMenu();
    // Hooks the poll worker's transcript signals once the download exists; nothing to hook yet.
    void start(PollWorker& pollWorker, std::function<std::optional<std::string>()> instanceMode);

    int refreshCount() const { return refreshes_; }

private:
    void showEmpty();

    std::shared_ptr<MenuItem> menuItem_;
    std::shared_ptr<Menu> submenu_;
    int refreshes_ = 0;
};

} // namespace velnor
