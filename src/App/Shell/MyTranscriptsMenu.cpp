#include "App/Shell/MyTranscriptsMenu.hpp"

namespace velnor {

MyTranscriptsMenu::MyTranscriptsMenu()
    : menuItem_(MenuItem::make(std::string(title)))
    , submenu_(std::make_shared<Menu>()) {
    menuItem_->setIdentifier("myTranscripts");
    menuItem_->setSubmenu(submenu_);
    showEmpty();
}

void MyTranscriptsMenu::refreshMenu() {
    ++refreshes_;
    showEmpty();
}

void MyTranscriptsMenu::start(PollWorker&, std::function<std::optional<std::string>()>) {
    refreshMenu();
}

void MyTranscriptsMenu::showEmpty() {
    if (submenu_->items().size() == 1 && submenu_->items().front()->title() == emptyTitle)
        return;
    submenu_->removeAllItems();
    // No action: the row is shown disabled.
    submenu_->addItem(MenuItem::make(std::string(emptyTitle)));
}

} // namespace velnor
