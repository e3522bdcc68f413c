#pragma once

#include "Support/Published.hpp"

#include <memory>

class QMenu;
class QSystemTrayIcon;
class QToolButton;
class QWidget;

namespace velnor {

class Executor;
class QtMenu;
class StatusItem;

// Draws the status item: a system-tray icon whose menu is the item's menu (opened by either button),
// or, where the desktop has no tray, a small window holding the same icon as a button that opens the
// same menu. Follows the model's picture, badge, tooltip and menu.
class QtStatusItem {
public:
    // `model` and `main` must outlive this.
    QtStatusItem(StatusItem& model, Executor& main);
    ~QtStatusItem();
    QtStatusItem(const QtStatusItem&) = delete;
    QtStatusItem& operator=(const QtStatusItem&) = delete;

    bool usesTray() const { return tray_ != nullptr; }
    QMenu* menu() const;
    // The window shown in place of the tray; null with a tray.
    QWidget* window() const { return window_.get(); }
    QToolButton* button() const { return button_; }

private:
    void update();

    StatusItem& model_;
    Executor& main_;
    std::unique_ptr<QtMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QWidget> window_;
    QToolButton* button_ = nullptr;
    Subscription subscription_;
};

} // namespace velnor
