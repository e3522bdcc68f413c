/*
 * Keeps a QMenu in step with a menu model. A change of the model's structure rebuilds all rows,
 * while a change of one item updates only its row; both arrive through observers whose
 * subscriptions are held here. Choices go the other way, from a QAction through the main executor
 * to the item's perform(). Submenus are further QtMenu objects owned by their rows, each following
 * its own model.
 */
#include "Platform/Qt/QtMenu.hpp"

#include "Platform/Menu.hpp"
#include "Platform/Qt/QtText.hpp"
#include "Support/Executor.hpp"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QString>

namespace velnor {

namespace {

// "&" marks a mnemonic in Qt's titles; ours are literal.
QString literalTitle(const std::string& title) {
    // "Save & Quit" becomes "Save && Quit", which Qt shows with a single ampersand.
    return qtString(title).replace(QLatin1Char('&'), QLatin1String("&&"));
}

} // namespace

QtMenu::QtMenu(std::shared_ptr<Menu> model, Executor& main)
    : model_(std::move(model))
    , main_(main)
    , menu_(std::make_unique<QMenu>()) {
    menu_->setToolTipsVisible(true);
    QObject::connect(menu_.get(), &QMenu::aboutToShow, [this] {
        // The hook changes rows that are shown at once, so it runs now, as main-executor work.
        Executor::RunningScope onMain(&main_);
        model_->willOpen();
    });
    structure_ = model_->observe([this] { rebuild(); });
    rebuild();
}

QtMenu::~QtMenu() {
    // The observers capture this object and pointers to its rows, so they are dropped before any
    // of those go away.
    structure_.reset();
    for (auto& row : rows_)
        row->subscription.reset();
}

// Builds the text QKeySequence parses, with command as Ctrl and control as Meta: command and shift
// with "q" give "Ctrl+Shift+Q".
QString QtMenu::shortcutText(const KeyEquivalent& key) {
    QString text;
    if (key.control)
        text += QStringLiteral("Meta+");
    if (key.command)
        text += QStringLiteral("Ctrl+");
    if (key.option)
        text += QStringLiteral("Alt+");
    if (key.shift)
        text += QStringLiteral("Shift+");
    return text + qtString(key.key).toUpper();
}

void QtMenu::rebuild() {
    // Unsubscribed first: clear() deletes the actions, and an update arriving after that would use
    // a dangling one.
    for (auto& row : rows_)
        row->subscription.reset();
    // Actions go before the submenus they point at.
    menu_->clear();
    rows_.clear();
    for (const auto& item : model_->items()) {
        auto row = std::make_unique<Row>();
        row->item = item;
        if (item->isSeparator()) {
            row->action = menu_->addSeparator();
        } else {
            row->action = menu_->addAction(QString());
            std::weak_ptr<MenuItem> weak = item;
            QObject::connect(row->action, &QAction::triggered, [this, weak] {
                // Posted rather than performed at once, so an item that changes the menu does not
                // delete the action while it is still emitting. The weak pointer lets the item
                // vanish in between; the choice is then dropped.
                main_.post([weak] {
                    if (auto chosen = weak.lock())
                        chosen->perform();
                });
            });
        }
        // Moving the unique_ptr into rows_ leaves the Row where it is, so this pointer stays good
        // until the next rebuild.
        Row* raw = row.get();
        row->subscription = item->observe([this, raw] { update(*raw); });
        update(*row);
        rows_.push_back(std::move(row));
    }
}

void QtMenu::update(Row& row) {
    const MenuItem& item = *row.item;
    QAction* action = row.action;
    action->setVisible(!item.isHidden());
    if (item.isSeparator())
        return;
    action->setText(literalTitle(item.title()));
    action->setToolTip(qtString(item.toolTip()));
    action->setEnabled(item.isEnabled());
    action->setShortcut(item.keyEquivalent() ? QKeySequence(shortcutText(*item.keyEquivalent()))
                                             : QKeySequence());
    // Any state but off shows a check mark's place; only on fills it.
    action->setCheckable(item.state() != MenuItem::State::off);
    action->setChecked(item.state() == MenuItem::State::on);
    if (!item.submenu()) {
        action->setMenu(static_cast<QMenu*>(nullptr));
        row.submenu.reset();
    } else if (!row.submenu || row.submenu->model() != item.submenu()) {
        auto submenu = std::make_unique<QtMenu>(item.submenu(), main_);
        action->setMenu(submenu->widget());
        row.submenu = std::move(submenu);
    }
}

} // namespace velnor
