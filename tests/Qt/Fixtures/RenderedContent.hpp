#pragma once

// Content drawn by the Qt view host for a picture: a host of its own each time, so every picture is
// laid out from scratch, saved under qt-renders/ in the build folder, and the texts a user reads in it.

#include "Platform/Qt/QtViewHost.hpp"
#include "Platform/ViewNode.hpp"
#include "Qt/Fixtures/QtTestApp.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStringList>
#include <QWidget>
#include <optional>
#include <string>

namespace velnor::testing {

struct Rendered {
    QWidget* widget = nullptr;
    QImage image;
};

// Draws `content` `width` points wide and `height` high (none: as high as the content asks at that
// width) in a new `host`, and saves it as qt-renders/<name>.png.
inline Rendered renderContent(std::optional<QtViewHost>& host, Executor& main, const ViewNode& content,
                              int width, std::optional<int> height, const std::string& name) {
    host.emplace(main);
    host->setContent(content);
    QWidget* widget = host->widget();
    widget->setFixedWidth(width);
    if (!height)
        height =
            widget->heightForWidth(width) > 0 ? widget->heightForWidth(width) : widget->sizeHint().height();
    widget->setFixedHeight(*height);
    widget->show();
    Rendered rendered{widget, widget->grab().toImage()};
    saveRender(rendered.image, name);
    return rendered;
}

// The texts a user reads in `widget`: labels, buttons, group titles, pickers' choices, editors' text.
inline QString shownTexts(const QWidget* widget) {
    QStringList all;
    for (auto* label : widget->findChildren<QLabel*>())
        all << label->text();
    for (auto* button : widget->findChildren<QAbstractButton*>())
        all << button->text();
    for (auto* box : widget->findChildren<QGroupBox*>())
        all << box->title();
    for (auto* combo : widget->findChildren<QComboBox*>())
        all << combo->currentText();
    for (auto* editor : widget->findChildren<QPlainTextEdit*>())
        all << editor->toPlainText();
    return all.join("\n");
}

inline bool showsText(const QWidget* widget, const std::string& text) {
    return shownTexts(widget).contains(QString::fromStdString(text));
}

} // namespace velnor::testing
