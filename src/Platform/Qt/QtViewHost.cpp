#include "Platform/Qt/QtViewHost.hpp"

#include "Platform/Qt/QtText.hpp"
#include "Support/Executor.hpp"

#include <QBoxLayout>
#include <QColor>
#include <QFontMetrics>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

namespace velnor {

namespace {

// The width one line of a middle-cut text may take.
constexpr int kLineWidth = 420;

void applyFont(QWidget* widget, ViewNode::Font font) {
    if (font == ViewNode::Font::headline) {
        QFont bold = widget->font();
        bold.setBold(true);
        bold.setPointSizeF(bold.pointSizeF() * 1.15);
        widget->setFont(bold);
        return;
    }
    if (font != ViewNode::Font::caption)
        return;
    QFont smaller = widget->font();
    smaller.setPointSizeF(smaller.pointSizeF() * 0.85);
    widget->setFont(smaller);
}

void applyTint(QWidget* widget, ViewNode::Tint tint) {
    QColor color;
    switch (tint) {
    case ViewNode::Tint::primary:
        return;
    case ViewNode::Tint::secondary:
        color = widget->palette().color(QPalette::PlaceholderText);
        break;
    case ViewNode::Tint::orange:
        color = QColor(255, 149, 0);
        break;
    case ViewNode::Tint::red:
        color = QColor(255, 59, 48);
        break;
    case ViewNode::Tint::green:
        color = QColor(52, 199, 89);
        break;
    }
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

QLabel* makeLabel(const ViewNode& node, const std::string& text) {
    auto* label = new QLabel();
    applyFont(label, node.font);
    applyTint(label, node.tint);
    QString shown = qtString(text);
    if (node.truncateMiddle) {
        const int lines = node.lineLimit > 0 ? node.lineLimit : 1;
        shown = QFontMetrics(label->font()).elidedText(shown, Qt::ElideMiddle, kLineWidth * lines);
    }
    label->setText(shown);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setToolTip(qtString(node.toolTip));
    if (node.selectable)
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

QtViewHost::QtViewHost(Executor& main)
    : main_(main)
    , widget_(std::make_unique<QWidget>()) {
    auto* layout = new QVBoxLayout(widget_.get());
    layout->setContentsMargins(12, 12, 12, 12);
}

QtViewHost::~QtViewHost() = default;

void QtViewHost::setContent(const ViewNode& content) {
    QWidget* built = build(content);
    if (content_) {
        // Possibly the button being clicked: it goes once Qt is done with the click.
        content_->hide();
        content_->deleteLater();
        widget_->layout()->removeWidget(content_);
        content_->setParent(nullptr);
    }
    widget_->layout()->addWidget(built);
    // Shown now, not at Qt's next turn, so a redraw never leaves a blank frame.
    built->show();
    content_ = built;
}

QWidget* QtViewHost::build(const ViewNode& node) {
    switch (node.kind) {
    case ViewNode::Kind::column:
    case ViewNode::Kind::row: {
        auto* box = new QWidget();
        QBoxLayout* layout = node.kind == ViewNode::Kind::column
                                 ? static_cast<QBoxLayout*>(new QVBoxLayout(box))
                                 : new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(static_cast<int>(node.spacing));
        bool stretches = false;
        const bool row = node.kind == ViewNode::Kind::row;
        for (const auto& child : node.children) {
            if (child.kind == ViewNode::Kind::spacer) {
                layout->addStretch(0);
                stretches = true;
            } else {
                // A wrapping text in a row takes the room it is given, not its narrowest width.
                const bool text =
                    child.kind == ViewNode::Kind::text || child.kind == ViewNode::Kind::labeledValue;
                layout->addWidget(build(child), row && text ? 1 : 0);
            }
        }
        // Rows keep to the leading edge, as columns do.
        if (row && !stretches)
            layout->addStretch(1);
        return box;
    }
    case ViewNode::Kind::text:
        return makeLabel(node, node.text);
    case ViewNode::Kind::labeledValue: {
        auto* box = new QWidget();
        auto* layout = new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* title = new QLabel(qtString(node.label));
        applyFont(title, node.font);
        layout->addWidget(title);
        QLabel* value = makeLabel(node, node.text);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        layout->addWidget(value, 1);
        return box;
    }
    case ViewNode::Kind::button: {
        auto* button = new QPushButton(qtString(node.text));
        button->setEnabled(node.enabled);
        if (node.small)
            applyFont(button, ViewNode::Font::caption);
        if (node.action) {
            QObject::connect(button, &QPushButton::clicked, [this, action = node.action] {
                Executor::RunningScope onMain(&main_);
                action();
            });
        }
        return button;
    }
    case ViewNode::Kind::progress: {
        auto* bar = new QProgressBar();
        bar->setTextVisible(false);
        if (node.fraction) {
            bar->setRange(0, 1000);
            bar->setValue(static_cast<int>(*node.fraction * 1000));
        } else {
            bar->setRange(0, 0); // spins
            bar->setMaximumWidth(80);
        }
        return bar;
    }
    case ViewNode::Kind::spacer:
        break;
    }
    return new QWidget();
}

} // namespace velnor
