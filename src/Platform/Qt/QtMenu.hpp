#pragma once

#include "Support/Published.hpp"

#include <QString>
#include <memory>
#include <vector>

class QAction;
class QMenu;

namespace velnor {

class Executor;
class Menu;
class MenuItem;
struct KeyEquivalent;

// Draws a menu model as a QMenu and keeps it in step: item changes update their action in place (also
// while the menu is open), added or removed items rebuild the rows, and the model's will-open hook runs
// on aboutToShow. A chosen row's action is posted to the main executor, after Qt is done with the click.
class QtMenu {
public:
    // `main` must outlive this.
    QtMenu(std::shared_ptr<Menu> model, Executor& main);
    ~QtMenu();
    QtMenu(const QtMenu&) = delete;
    QtMenu& operator=(const QtMenu&) = delete;

    QMenu* widget() const { return menu_.get(); }
    const std::shared_ptr<Menu>& model() const { return model_; }

    // The key hint as Qt shows it: the command key is Ctrl here, control is Meta, option is Alt.
    static QString shortcutText(const KeyEquivalent& key);

private:
    struct Row {
        std::shared_ptr<MenuItem> item;
        QAction* action = nullptr;
        std::unique_ptr<QtMenu> submenu;
        Subscription subscription;
    };

    void rebuild();
    void update(Row& row);

    std::shared_ptr<Menu> model_;
    Executor& main_;
    std::unique_ptr<QMenu> menu_;
    std::vector<std::unique_ptr<Row>> rows_;
    Subscription structure_;
};

} // namespace velnor
