/*
 * Shows a status item either as a tray icon or, when the desktop reports no tray, as a button in a
 * small window. The constructor makes that choice once, so from then on exactly one of tray_ and
 * window_ is set and the other methods branch on it. A change of the model runs update(), which
 * renews picture, badge and tooltip and builds a new QtMenu only when the model holds another menu
 * object.
 */
#include "Platform/Qt/QtStatusItem.hpp"

#include "Platform/Qt/QtImages.hpp"
#include "Platform/Qt/QtMenu.hpp"
#include "Platform/Qt/QtText.hpp"
#include "Platform/StatusItem.hpp"

#include <QCursor>
#include <QHBoxLayout>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QWidget>

namespace velnor {

QtStatusItem::QtStatusItem(StatusItem& model, Executor& main)
    : model_(model)
    , main_(main) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = std::make_unique<QSystemTrayIcon>();
        // The menu bar opens its menu on a plain click too.
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger && menu_)
                                 menu_->widget()->popup(QCursor::pos());
                         });
    } else {
        window_ = std::make_unique<QWidget>();
        window_->setWindowTitle(QStringLiteral("Velnor"));
        auto* layout = new QHBoxLayout(window_.get());
        layout->setContentsMargins(4, 4, 4, 4);
        button_ = new QToolButton(window_.get());
        button_->setPopupMode(QToolButton::InstantPopup);
        button_->setToolButtonStyle(Qt::ToolButtonIconOnly);
        button_->setAutoRaise(true);
        layout->addWidget(button_);
    }
    subscription_ = model_.observe([this] { update(); });
    // Runs once before anything is shown, so the icon or button appears with its picture and menu
    // in place.
    update();
    if (tray_)
        tray_->show();
    else
        window_->show();
}

QtStatusItem::~QtStatusItem() {
    // Ended first, so that no model change reaches update() while the rest is taken down.
    subscription_.reset();
    if (tray_)
        tray_->setContextMenu(nullptr);
    if (button_)
        button_->setMenu(nullptr);
}

QMenu* QtStatusItem::menu() const {
    return menu_ ? menu_->widget() : nullptr;
}

void QtStatusItem::update() {
    if (!menu_ || menu_->model() != model_.menu()) {
        auto menu = std::make_unique<QtMenu>(model_.menu(), main_);
        if (tray_)
            tray_->setContextMenu(menu->widget());
        else
            button_->setMenu(menu->widget());
        // The old QtMenu is destroyed here, after the tray or button has been given the new
        // widget.
        menu_ = std::move(menu);
    }
    const QIcon icon = QtImages::icon(model_.image(), model_.badge());
    const QString toolTip = qtString(model_.toolTip());
    if (tray_) {
        tray_->setIcon(icon);
        tray_->setToolTip(toolTip);
    } else {
        button_->setIconSize(
            QSize(static_cast<int>(model_.image().width), static_cast<int>(model_.image().height)));
        button_->setIcon(icon);
        button_->setToolTip(toolTip);
        window_->setWindowIcon(icon);
    }
}

} // namespace velnor
