/*
 * Turns a ViewNode description into Qt widgets and, when the next description comes, changes the
 * widgets it has instead of making them again. setContent keeps the root if kind, id and
 * visibility are the same, and Builder applies that rule down the tree, with a Built record for
 * each node. Signals travel back through Handlers: a connection looks up the current action, runs
 * it as main-executor work and then runs the after-action hook. Either may set new content while
 * the signal is still being delivered, so handlers are copied before the call and dropped widgets
 * are deleted later.
 */
#include "Platform/Qt/QtViewHost.hpp"

#include "Platform/Qt/QtText.hpp"
#include "Support/Executor.hpp"

#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGroupBox>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSpacerItem>
#include <QTabWidget>
#include <QTextCursor>
#include <QToolButton>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace velnor {

namespace {

using Kind = ViewNode::Kind;

// The width one line of a middle-cut text may take.
constexpr int kLineWidth = 420;

// What the widgets' signals call: replaced on every update, so a signal always reaches the newest
// description's action.
struct Handlers {
    // An empty function means the description gave no such action; the connections test for that
    // before they run anything.
    std::function<void()> action;
    // Gets the text as typed and returns the text to show. Where the two differ, the widget is set
    // to the answer.
    std::function<std::string(const std::string&)> onEdit;
    std::function<void()> onSubmit;
    std::function<void(bool)> onToggle;
    std::function<void(const std::string&)> onChoose;
    // The tag for each position in a combo box or tab bar, in the order of its entries, since Qt's
    // signals report only an index.
    std::vector<std::string> tags;
    // Set while the host itself changes a widget, so its signals are not taken for the user's.
    bool updating = false;
};

// The kinds whose children sit in Built::layout. Their padding goes to that layout in layOut, so
// applyCommon leaves it alone. Tabs have children too, but each page sits in its own scroll area.
bool isContainer(Kind kind) {
    return kind == Kind::column || kind == Kind::row || kind == Kind::section;
}

// Applies the role first, then an explicit size, then bold, so a later step overrides an earlier
// one. On a 10 pt base a headline is bold at 11 pt; with fontSize 16 it is bold at 16 * 0.75 = 12
// pt.
QFont fontFor(const QFont& base, const ViewNode& node) {
    QFont font = base;
    // pointSizeF is -1 for a font that was set in pixels, and scaling that would give a negative
    // size.
    const double size = base.pointSizeF() > 0 ? base.pointSizeF() : 10;
    switch (node.font) {
    case ViewNode::Font::body:
    case ViewNode::Font::system:
        break;
    case ViewNode::Font::caption:
        font.setPointSizeF(size * 0.85);
        break;
    case ViewNode::Font::callout:
        font.setPointSizeF(size * 0.95);
        break;
    case ViewNode::Font::headline:
        font.setBold(true);
        font.setPointSizeF(size * 1.1);
        break;
    case ViewNode::Font::title:
        font.setPointSizeF(size * 1.6);
        break;
    case ViewNode::Font::title2:
        font.setPointSizeF(size * 1.35);
        break;
    case ViewNode::Font::monospaced:
        // The fixed-width font comes with a size of its own, so the base size is put back.
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPointSizeF(size);
        break;
    }
    if (node.fontSize > 0)
        font.setPointSizeF(node.fontSize * 0.75); // points of a 96 dpi screen, as the platform's are
    if (node.bold)
        font.setBold(true);
    return font;
}

// No value means the tint has no colour of its own and the caller picks one: applyTint takes the
// parent's colour, a button's border the palette's Mid. Secondary and accent are read from the
// widget's palette and so follow the desktop's colours, while orange, red and green are fixed.
std::optional<QColor> colourFor(const QWidget* widget, ViewNode::Tint tint) {
    switch (tint) {
    case ViewNode::Tint::primary:
        return std::nullopt;
    case ViewNode::Tint::secondary:
        return widget->palette().color(QPalette::PlaceholderText);
    case ViewNode::Tint::accent:
        return widget->palette().color(QPalette::Highlight);
    case ViewNode::Tint::orange:
        return QColor(255, 149, 0);
    case ViewNode::Tint::red:
        return QColor(255, 59, 48);
    case ViewNode::Tint::green:
        return QColor(52, 199, 89);
    }
    return std::nullopt;
}

// Writes the role on each call, also for primary, so a tint from an earlier description does not
// stay: a label that was red goes back to its parent's text colour. A widget without a parent
// takes that colour from the default palette.
void applyTint(QWidget* widget, ViewNode::Tint tint, QPalette::ColorRole role = QPalette::WindowText) {
    QPalette palette = widget->palette();
    const QPalette standard = widget->parentWidget() ? widget->parentWidget()->palette() : QPalette();
    palette.setColor(role, colourFor(widget, tint).value_or(standard.color(role)));
    widget->setPalette(palette);
}

// Symbols by their system names: the desktop theme's icon where it has one, else a glyph.
struct SymbolLook {
    const char* name;
    const char* themeIcon;
    const char* glyph;
};
constexpr SymbolLook kSymbols[] = {
    {"mic.circle.fill", "audio-input-microphone", "\u25C9"},
    {"message.fill", "mail-message-new", "\u2709"},
    {"checkmark.circle.fill", "emblem-ok", "\u2714"},
    {"checkmark.circle", "emblem-ok", "\u2714"},
    {"xmark.circle.fill", "dialog-error", "\u2716"},
    {"xmark.octagon", "dialog-error", "\u2716"},
    {"exclamationmark.triangle.fill", "dialog-warning", "\u26A0"},
    {"exclamationmark.triangle", "dialog-warning", "\u26A0"},
    {"arrow.counterclockwise", "edit-undo", "\u21BA"},
    {"questionmark.circle", "dialog-question", "?"},
    {"record.circle", "media-record", "\u25C9"},
    {"keyboard", "input-keyboard", "\u2328"},
    {"clock", "appointment-soon", "\u25F7"},
};

// The first matching row wins. A name that is not in the table gives a filled dot, so an unknown
// symbol still shows something.
QString glyphFor(const std::string& name) {
    for (const SymbolLook& look : kSymbols)
        if (name == look.name)
            return QString::fromUtf8(look.glyph);
    return QStringLiteral("\u25CF");
}

void drawSymbol(QLabel* label, const ViewNode& node) {
    label->setProperty("symbol", qtString(node.symbol));
    label->setFont(fontFor(label->font(), node));
    for (const SymbolLook& look : kSymbols) {
        // A row is passed over when the name differs or the theme lacks the icon. If no row is
        // left, the glyph below is drawn.
        if (node.symbol != look.name || !QIcon::hasThemeIcon(QString::fromUtf8(look.themeIcon)))
            continue;
        const int size = QFontMetrics(label->font()).height();
        label->setPixmap(QIcon::fromTheme(QString::fromUtf8(look.themeIcon)).pixmap(size, size));
        return;
    }
    // The glyph is text and takes the node's tint; a theme icon above keeps its own colours.
    label->setText(glyphFor(node.symbol));
    applyTint(label, node.tint);
}

// Measures with the label's font, so that has to be set before the call. The text is cut as if it
// were one long line, symbol included: with a lineLimit of 2 it may take 2 * 420 = 840 pixels
// before an ellipsis replaces its middle. A limit of 0 counts as one line here.
QString shownText(const QLabel* label, const ViewNode& node) {
    QString shown = qtString(node.text);
    if (!node.symbol.empty())
        shown = glyphFor(node.symbol) + QStringLiteral(" ") + shown;
    if (node.truncateMiddle) {
        const int lines = node.lineLimit > 0 ? node.lineLimit : 1;
        shown = QFontMetrics(label->font()).elidedText(shown, Qt::ElideMiddle, kLineWidth * lines);
    }
    return shown;
}

void updateLabel(QLabel* label, const ViewNode& node) {
    // Starts from the parent's font and not from the label's own, so the scaling does not add up
    // over repeated updates: a caption on a 10 pt base stays at 8.5 pt.
    label->setFont(fontFor(label->parentWidget() ? label->parentWidget()->font() : QFont(), node));
    applyTint(label, node.tint);
    // A text that happens to look like markup is shown as written; Qt would otherwise guess the
    // format and might interpret it.
    label->setTextFormat(Qt::PlainText);
    // One line is one line: such a label takes the width its text needs.
    label->setWordWrap(node.lineLimit != 1 || node.truncateMiddle);
    const QString shown = shownText(label, node);
    if (label->text() != shown)
        label->setText(shown);
    // Centred wins when a node is both centred and trailing.
    const Qt::Alignment edge = node.centred    ? Qt::AlignHCenter
                               : node.trailing ? Qt::AlignRight
                                               : Qt::AlignLeft;
    label->setAlignment(edge | Qt::AlignVCenter);
    label->setTextInteractionFlags(node.selectable ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
}

const char* kProminentSheet =
    "QPushButton { background: palette(highlight); color: palette(highlighted-text);"
    " border: none; border-radius: 5px; padding: 5px 14px; }"
    " QPushButton:disabled { background: palette(mid); color: palette(light); }";

void updateButton(QPushButton* button, const ViewNode& node) {
    QString title = qtString(node.text);
    if (!node.symbol.empty())
        title = glyphFor(node.symbol) + QStringLiteral(" ") + title;
    if (button->text() != title)
        button->setText(title);
    // The small flag wins over the node's own font and means the caption size.
    if (node.small || node.font != ViewNode::Font::body)
        button->setFont(fontFor(QFont(), node.small ? ViewNode{.font = ViewNode::Font::caption} : node));
    const bool flat = node.buttonStyle == ViewNode::ButtonStyle::plain ||
                      node.buttonStyle == ViewNode::ButtonStyle::borderless;
    button->setFlat(flat);
    // An empty sheet is set as well, so a button that stops being prominent or framed loses its
    // earlier look.
    QString sheet = node.buttonStyle == ViewNode::ButtonStyle::prominent ? kProminentSheet : "";
    // A border replaces the prominent sheet instead of adding to it. Width 2 with the red tint
    // gives "border: 2px solid #ff3b30"; a tint without a colour of its own takes the palette's
    // Mid.
    if (node.border) {
        // A key field: the whole framed rectangle takes the click.
        const QColor colour =
            colourFor(button, node.border->tint).value_or(button->palette().color(QPalette::Mid));
        sheet = QStringLiteral(
                    "QPushButton { background: palette(base); border: %1px solid %2; border-radius: 6px;"
                    " padding: 3px 10px; }")
                    .arg(static_cast<int>(node.border->width))
                    .arg(colour.name());
    }
    button->setStyleSheet(sheet);
    button->setProperty("buttonStyle", static_cast<int>(node.buttonStyle));
    applyTint(button, node.tint, QPalette::ButtonText);
    // A focused button takes Return, as keyboard users expect.
    button->setAutoDefault(true);
    // Qt acts on the default button only within a dialog. In other windows the two shortcuts from
    // makeWidget do this work, switched by the same isDefault.
    button->setDefault(node.isDefault);
}

void updateProgress(QProgressBar* bar, const ViewNode& node) {
    bar->setTextVisible(false);
    // A known fraction is shown in thousandths, so 0.5 becomes 500 of 1000. Without one the range
    // is 0 to 0, which Qt draws as a busy bar; its height is 12 pixels at scale 1 and 6 at scale
    // 0.5.
    if (node.fraction) {
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(*node.fraction * 1000));
    } else {
        bar->setRange(0, 0); // spins
        bar->setFixedHeight(static_cast<int>(std::lround(12 * node.scale)));
    }
    bar->setProperty("scale", node.scale);
}

// Counts paragraphs, so a long line that wraps counts once. The upper limit is applied last and
// wins over the lower one: 7 paragraphs with minLines 3 and maxLines 5 give 5 lines. A maxLines of
// 0 sets no limit.
void updateEditorHeight(QPlainTextEdit* editor, const ViewNode& node) {
    const int lineHeight = QFontMetrics(editor->font()).lineSpacing();
    int lines = std::max(1, static_cast<int>(editor->document()->blockCount()));
    lines = std::max(lines, node.minLines);
    if (node.maxLines > 0)
        lines = std::min(lines, node.maxLines);
    editor->setFixedHeight(lines * lineHeight + 2 * editor->frameWidth() + 8);
}

// The placeholder of a multi-line field shows only while it has no focus.
class PlaceholderWhileUnfocused final : public QObject {
public:
    // The editor is the filter's parent and deletes it, so editor_ stays valid for as long as
    // events arrive.
    PlaceholderWhileUnfocused(QPlainTextEdit* editor)
        : QObject(editor)
        , editor_(editor) {
        editor->installEventFilter(this);
    }
    void setPlaceholder(const QString& text) {
        placeholder_ = text;
        // A redraw can come while the user is in the editor and must not bring the placeholder
        // back. The text is kept in placeholder_ until the next FocusOut.
        editor_->setPlaceholderText(editor_->hasFocus() ? QString() : placeholder_);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::FocusIn)
            editor_->setPlaceholderText(QString());
        else if (event->type() == QEvent::FocusOut)
            editor_->setPlaceholderText(placeholder_);
        // The editor still has to handle the event itself; returning true would swallow its focus
        // change.
        return false;
    }

private:
    QPlainTextEdit* editor_;
    QString placeholder_;
};

// The editor's placeholder filter. Without Q_OBJECT the class has no meta-object of its own, so
// findChild would take any child (the viewport) for it.
PlaceholderWhileUnfocused* placeholderOf(QPlainTextEdit* editor) {
    for (QObject* child : editor->children())
        if (auto* filter = dynamic_cast<PlaceholderWhileUnfocused*>(child))
            return filter;
    return nullptr;
}

// The room an invisible node keeps: spaced from its neighbours as its widget would be (a plain spacer
// counts as empty, and a stack puts no spacing beside it).
class Room final : public QSpacerItem {
public:
    explicit Room(QSize size)
        : QSpacerItem(size.width(), size.height(), QSizePolicy::Fixed, QSizePolicy::Fixed) {}
    bool isEmpty() const override { return false; }
};

// The combo box is connected through activated, which setCurrentIndex does not emit, so a
// selection made here does not come back as the user's choice.
void selectQuietly(QComboBox* box, int index) {
    if (box->currentIndex() != index)
        box->setCurrentIndex(index);
}

} // namespace

// The record of one node as it was built. It points at its widget without owning it: the widget
// belongs to its Qt parent once it is laid out, and dropping a Built deletes no widget. That is
// what discard is for.
struct QtViewHost::Built {
    Kind kind;
    std::string id;
    QWidget* widget = nullptr; // none for a spacer
    // Set for columns, rows and sections and null for the other kinds, also for those that arrange
    // fixed parts of their own.
    QBoxLayout* layout = nullptr;
    std::vector<std::unique_ptr<Built>> children;
    // Shared with the widget's connections, which can outlive this record: a discarded widget
    // stays until the event loop deletes it, and one of its handlers may still be running.
    std::shared_ptr<Handlers> handlers = std::make_shared<Handlers>();
    // The page tags in the order the pages were made. sameNode compares them to decide whether the
    // tabs can be kept.
    std::vector<std::string> tabTags;
    // What the layout holds now, to lay it out again only when that changed.
    std::vector<QWidget*> laidOut;
    // A spacer and an invisible node both stand in laidOut as a null widget; this tells them
    // apart.
    std::vector<bool> laidOutRooms;
    bool centred = false;
    // An invisible node is no widget at all, so nothing reaches it and the accessibility tree does not
    // list it; the room its widget would take stays empty.
    bool invisible = false;
    // Measured once, when an invisible node is created. Its presence also tells update that there
    // is no widget to change.
    std::optional<QSize> room;
    // Set on creation and cleared by the next giveFocus, so the redraw of a kept widget does not
    // take the keyboard from where the user has put it.
    bool wantsFocus = false;
};

namespace {

// Made for one setContent call and gone when that returns. The work is recursive: create and
// update go through updateWidget, which passes containers to updateChildren and tabs to
// updateTabs, and these come back to create or update for each child.
class Builder {
public:
    using Built = QtViewHost::Built;

    Builder(Executor& main, std::shared_ptr<const std::function<void()>> afterAction)
        : main_(main)
        , afterAction_(std::move(afterAction)) {}

    std::unique_ptr<Built> create(const ViewNode& node) {
        auto built = std::make_unique<Built>();
        built->kind = node.kind;
        built->id = node.id;
        built->invisible = node.invisible;
        built->widget = makeWidget(*built, node);
        // Has to come before the measuring below, because text, font and size limits are set here
        // and decide the size.
        update(*built, node);
        if (built->invisible && built->widget) {
            // Measured as it would be drawn, then let go: it was never in a window.
            built->widget->ensurePolished();
            // The upper limit is applied last. A hint 60 wide grows to 80 under a minWidth of 80,
            // and is cut to 50 under a fixed width of 50.
            built->room = built->widget->sizeHint()
                              .expandedTo(built->widget->minimumSize())
                              .boundedTo(built->widget->maximumSize());
            delete built->widget;
            built->widget = nullptr;
            // The children's widgets were deleted with their parent, so these records would point
            // at freed memory.
            built->children.clear();
        }
        // Given once it is in its window and shown.
        built->wantsFocus = built->widget && node.focused;
        return built;
    }

    void update(Built& built, const ViewNode& node) {
        Handlers& handlers = *built.handlers;
        // Some of the changes below make the widget emit the very signals its connections listen
        // to. The flag has to be up before the first of them and down again after the last.
        handlers.updating = true;
        handlers.action = node.action;
        handlers.onEdit = node.onEdit;
        handlers.onSubmit = node.onSubmit;
        handlers.onToggle = node.onToggle;
        handlers.onChoose = node.onChoose;
        handlers.tags.clear();
        for (const ViewNode::Choice& choice : node.choices)
            handlers.tags.push_back(choice.tag);
        // Passed over for an invisible node that was already measured: its handlers are renewed,
        // but it keeps its first room. A spacer has neither widget nor room and goes through
        // without effect.
        if (built.widget || !built.room) {
            updateWidget(built, node);
            if (built.widget)
                applyCommon(built.widget, node);
        }
        handlers.updating = false;
    }

    static bool sameNode(const Built& built, const ViewNode& node) {
        // Visibility counts as part of the identity, since a node that turns invisible has to lose
        // its widget and one that turns visible needs a new one.
        if (built.kind != node.kind || built.id != node.id || built.invisible != node.invisible)
            return false;
        if (node.kind != Kind::tabs)
            return true;
        // Tabs are kept only while they are the same tabs.
        std::vector<std::string> tags;
        for (const ViewNode& tab : node.children)
            tags.push_back(tab.tag);
        // Number and order both count, so going from tags a, b to b, a builds the tabs anew.
        // updateTabs relies on this when it pairs old and new pages by index.
        return tags == built.tabTags;
    }

    static void discard(Built& built) {
        if (!built.widget)
            return;
        // Possibly the button being clicked: it goes once Qt is done with the click.
        built.widget->hide();
        // Takes the widget out of its parent, and so out of the parent's layout, at once; the new
        // content can be laid out before this one is deleted. Its child widgets go with it.
        built.widget->setParent(nullptr);
        built.widget->deleteLater();
        built.widget = nullptr;
    }

private:
    // Runs a handler as main-executor work, then what follows every action; kept by the widgets'
    // connections, so it holds only the executor and that.
    auto onMain() {
        // Captures the executor and the shared hook and not `this`, because the connections live
        // on after the Builder is gone. The scope stays open until the hook has run, so the hook
        // counts as main-executor work too.
        return [main = &main_, after = afterAction_](const std::function<void()>& work) {
            Executor::RunningScope scope(main);
            work();
            if (*after)
                (*after)();
        };
    }

    QWidget* makeWidget(Built& built, const ViewNode& node) {
        const std::shared_ptr<Handlers> handlers = built.handlers;
        const auto run = onMain();
        switch (node.kind) {
        case Kind::column:
        case Kind::row:
        case Kind::section: {
            QWidget* box = node.kind == Kind::section ? new QGroupBox() : new QWidget();
            // The box owns the layout, so built.layout is a borrowed pointer, valid while the
            // widget is. Children are added later, by layOut.
            built.layout = node.kind == Kind::row ? static_cast<QBoxLayout*>(new QHBoxLayout(box))
                                                  : new QVBoxLayout(box);
            return box;
        }
        case Kind::text:
        case Kind::symbol:
        case Kind::statusDot:
            return new QLabel();
        case Kind::labeledValue: {
            auto* box = new QWidget();
            auto* layout = new QHBoxLayout(box);
            layout->setContentsMargins(0, 0, 0, 0);
            // updateWidget finds the parts by position and casts them unchecked: title at 0, value
            // at 1. The order here must match, and so must the picker's label and combo box below.
            // The value takes the spare width.
            layout->addWidget(new QLabel());
            layout->addWidget(new QLabel(), 1);
            return box;
        }
        case Kind::button: {
            auto* button = new QPushButton();
            // Each handler runs from a copy: it may redraw the view, which replaces the handlers.
            QObject::connect(button, &QPushButton::clicked, button, [handlers, run] {
                if (const auto action = handlers->action)
                    run(action);
            });
            // The default button answers Return anywhere in its window.
            for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
                auto* shortcut = new QShortcut(QKeySequence(key), button);
                shortcut->setContext(Qt::WindowShortcut);
                // Off until updateWidget sees isDefault. If two buttons in one window had the same
                // key enabled, Qt would treat it as ambiguous and activate neither.
                shortcut->setEnabled(false);
                QObject::connect(shortcut, &QShortcut::activated, button, [button] {
                    // The shortcut listens to the whole window, so the button's own state is
                    // checked first. click() then takes the same path as the mouse.
                    if (button->isEnabled() && button->isVisible())
                        button->click();
                });
            }
            return button;
        }
        case Kind::progress:
            return new QProgressBar();
        case Kind::spacer:
            return nullptr;
        case Kind::divider: {
            auto* line = new QFrame();
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Sunken);
            return line;
        }
        case Kind::field: {
            auto* field = new QLineEdit();
            // textEdited reports the user's typing and not a setText. If the user types 12a and
            // onEdit answers 12, the field shows 12 afterwards.
            QObject::connect(field, &QLineEdit::textEdited, field,
                             [handlers, run, field](const QString& text) {
                                 if (handlers->updating || !handlers->onEdit)
                                     return;
                                 std::string answer;
                                 const auto edit = handlers->onEdit;
                                 run([&] { answer = edit(text.toStdString()); });
                                 const QString shown = qtString(answer);
                                 // Compared with what the field holds now, since a redraw during
                                 // run may already have put the new text in.
                                 if (field->text() != shown) {
                                     handlers->updating = true;
                                     field->setText(shown);
                                     handlers->updating = false;
                                 }
                             });
            QObject::connect(field, &QLineEdit::returnPressed, field, [handlers, run] {
                if (const auto submit = handlers->onSubmit)
                    run(submit);
            });
            return field;
        }
        case Kind::editor: {
            auto* editor = new QPlainTextEdit();
            new PlaceholderWhileUnfocused(editor);
            // Unlike a line edit's textEdited, textChanged also fires when the host sets the text.
            // Without the updating flag, the host's own text would come back as an edit.
            QObject::connect(editor, &QPlainTextEdit::textChanged, editor, [handlers, run, editor] {
                if (handlers->updating || !handlers->onEdit)
                    return;
                const std::string typed = editor->toPlainText().toStdString();
                std::string answer;
                const auto edit = handlers->onEdit;
                run([&] { answer = edit(typed); });
                if (answer != typed) {
                    handlers->updating = true;
                    editor->setPlainText(qtString(answer));
                    // setPlainText leaves the cursor at the start, and the next key would go in
                    // there.
                    editor->moveCursor(QTextCursor::End);
                    handlers->updating = false;
                }
            });
            return editor;
        }
        case Kind::toggle: {
            auto* box = new QCheckBox();
            // clicked comes from the user and is not emitted by the setChecked in updateWidget,
            // whereas toggled would be.
            QObject::connect(box, &QCheckBox::clicked, box, [handlers, run](bool on) {
                if (const auto toggle = handlers->onToggle; !handlers->updating && toggle)
                    run([&] { toggle(on); });
            });
            return box;
        }
        case Kind::picker: {
            auto* box = new QWidget();
            auto* layout = new QHBoxLayout(box);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(new QLabel());
            auto* combo = new QComboBox();
            layout->addWidget(combo, 1);
            // activated fires when the user picks an entry, also when it is the one already
            // selected, so onChoose can be given the tag it already has.
            QObject::connect(combo, &QComboBox::activated, combo, [handlers, run](int index) {
                if (handlers->updating || !handlers->onChoose || index < 0 ||
                    index >= static_cast<int>(handlers->tags.size()))
                    return;
                // Copied before the call, because a redraw during it clears and refills the tags.
                const std::string tag = handlers->tags[static_cast<std::size_t>(index)];
                run([&, choose = handlers->onChoose] { choose(tag); });
            });
            return box;
        }
        case Kind::menu: {
            auto* button = new QToolButton();
            button->setPopupMode(QToolButton::InstantPopup);
            // setMenu does not take ownership, so the button is made the menu's parent to have it
            // deleted along.
            button->setMenu(new QMenu(button));
            return button;
        }
        case Kind::tabs: {
            auto* tabs = new QTabWidget();
            // currentChanged also fires when the first page is added and when the host selects a
            // page. The updating flag keeps both from being reported as the user's choice.
            QObject::connect(tabs, &QTabWidget::currentChanged, tabs, [handlers, run](int index) {
                if (handlers->updating || !handlers->onChoose || index < 0 ||
                    index >= static_cast<int>(handlers->tags.size()))
                    return;
                const std::string tag = handlers->tags[static_cast<std::size_t>(index)];
                run([&, choose = handlers->onChoose] { choose(tag); });
            });
            return tabs;
        }
        }
        return new QWidget();
    }

    void updateWidget(Built& built, const ViewNode& node) {
        QWidget* widget = built.widget;
        switch (node.kind) {
        case Kind::column:
        case Kind::row:
        case Kind::section:
            if (node.kind == Kind::section)
                static_cast<QGroupBox*>(widget)->setTitle(qtString(node.label));
            updateChildren(built, node);
            return;
        case Kind::text:
            updateLabel(static_cast<QLabel*>(widget), node);
            return;
        case Kind::symbol:
            drawSymbol(static_cast<QLabel*>(widget), node);
            return;
        case Kind::statusDot: {
            auto* dot = static_cast<QLabel*>(widget);
            dot->setText(QStringLiteral("\u25CF"));
            applyTint(dot, node.tint);
            return;
        }
        case Kind::labeledValue: {
            auto* layout = widget->layout();
            auto* title = static_cast<QLabel*>(layout->itemAt(0)->widget());
            title->setText(qtString(node.label));
            title->setFont(fontFor(QFont(), node));
            auto* value = static_cast<QLabel*>(layout->itemAt(1)->widget());
            updateLabel(value, node);
            // Overrides the edge updateLabel has just chosen: the value keeps to the right,
            // whatever the node's alignment.
            value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            return;
        }
        case Kind::button: {
            auto* button = static_cast<QPushButton*>(widget);
            updateButton(button, node);
            // Return and Enter follow isDefault at each update, so a button that stops being the
            // default also stops answering for the window.
            for (auto* shortcut : button->findChildren<QShortcut*>(Qt::FindDirectChildrenOnly))
                shortcut->setEnabled(node.isDefault);
            return;
        }
        case Kind::progress:
            updateProgress(static_cast<QProgressBar*>(widget), node);
            return;
        case Kind::spacer:
        case Kind::divider:
            return;
        case Kind::field: {
            auto* field = static_cast<QLineEdit*>(widget);
            field->setPlaceholderText(qtString(node.placeholder));
            // setText moves the cursor to the end, so setting an equal text at each redraw would
            // disturb someone typing in the middle.
            if (field->text() != qtString(node.text))
                field->setText(qtString(node.text));
            field->setAlignment(node.centred ? Qt::AlignHCenter : Qt::AlignLeft);
            field->setFont(fontFor(QFont(), node));
            return;
        }
        case Kind::editor: {
            auto* editor = static_cast<QPlainTextEdit*>(widget);
            if (auto* placeholder = placeholderOf(editor))
                placeholder->setPlaceholder(qtString(node.placeholder));
            // An equal text is left alone, as setPlainText would send the cursor to the start and
            // drop the undo history.
            if (editor->toPlainText() != qtString(node.text))
                editor->setPlainText(qtString(node.text));
            // Follows the text, because the height is counted from its paragraphs.
            updateEditorHeight(editor, node);
            return;
        }
        case Kind::toggle: {
            auto* box = static_cast<QCheckBox*>(widget);
            box->setText(qtString(node.text));
            box->setChecked(node.isOn);
            return;
        }
        case Kind::picker: {
            auto* layout = widget->layout();
            static_cast<QLabel*>(layout->itemAt(0)->widget())->setText(qtString(node.label));
            auto* combo = static_cast<QComboBox*>(layout->itemAt(1)->widget());
            QStringList titles;
            for (const ViewNode::Choice& choice : node.choices)
                titles << qtString(choice.title);
            QStringList current;
            for (int i = 0; i < combo->count(); ++i)
                current << combo->itemText(i);
            // Refilling drops the current entry, so it is done only when the titles, their number
            // or their order changed. Tags can change without it, as update has already renewed
            // them in the handlers.
            if (current != titles) {
                combo->clear();
                combo->addItems(titles);
            }
            // A stored value that is none of the choices shows none, and stays stored.
            int index = -1;
            // With tags a, b, c a selection of b gives 1. The loop does not stop at a match, so
            // among equal tags the last one is shown.
            for (std::size_t i = 0; i < node.choices.size(); ++i)
                if (node.choices[i].tag == node.selection)
                    index = static_cast<int>(i);
            selectQuietly(combo, index);
            combo->setEnabled(node.enabled);
            return;
        }
        case Kind::menu: {
            auto* button = static_cast<QToolButton*>(widget);
            button->setText(qtString(node.text));
            QMenu* menu = button->menu();
            menu->clear();
            const std::shared_ptr<Handlers> handlers = built.handlers;
            const auto run = onMain();
            for (const ViewNode::Choice& choice : node.choices) {
                QAction* item = menu->addAction(qtString(choice.title));
                // Holds the tag itself and not a position in handlers->tags, so the entry does not
                // depend on the order of the choices. onChoose is still looked up at the click.
                QObject::connect(item, &QAction::triggered, menu, [handlers, run, tag = choice.tag] {
                    if (handlers->onChoose)
                        run([&, choose = handlers->onChoose] { choose(tag); });
                });
            }
            return;
        }
        case Kind::tabs:
            updateTabs(built, node);
            return;
        }
    }

    void updateTabs(Built& built, const ViewNode& node) {
        auto* tabs = static_cast<QTabWidget*>(built.widget);
        // The pages are made on the first pass. Later passes reuse them by index, which works
        // because sameNode let the tabs through only with equal tags in equal order.
        if (built.children.empty()) {
            for (const ViewNode& page : node.children) {
                built.children.push_back(create(page));
                built.tabTags.push_back(page.tag);
                QString title = qtString(page.label);
                if (!page.symbol.empty())
                    title = glyphFor(page.symbol) + QStringLiteral(" ") + title;
                // A page is a form: taller than the window, it scrolls rather than being cut.
                auto* scroll = new QScrollArea();
                scroll->setWidgetResizable(true);
                scroll->setFrameShape(QFrame::NoFrame);
                scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
                // Always there, so the page's width never changes with its height.
                scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
                scroll->setWidget(built.children.back()->widget);
                tabs->addTab(scroll, title);
            }
        } else {
            for (std::size_t i = 0; i < node.children.size(); ++i) {
                reconcile(built.children[i], node.children[i]);
                // A page built anew takes the old one's place in its scroll area.
                auto* scroll = static_cast<QScrollArea*>(tabs->widget(static_cast<int>(i)));
                if (scroll->widget() != built.children[i]->widget) {
                    // The old page is already on its way out (discard); only let go of it here.
                    scroll->takeWidget();
                    scroll->setWidget(built.children[i]->widget);
                }
            }
        }
        // update has just filled the tags from the node's choices, but the tab bar's signal needs
        // the tags of the pages. This is set before the selection below.
        built.handlers->tags = built.tabTags;
        // A selection that names no page leaves the current page open.
        for (std::size_t i = 0; i < built.tabTags.size(); ++i)
            if (built.tabTags[i] == node.selection && tabs->currentIndex() != static_cast<int>(i))
                tabs->setCurrentIndex(static_cast<int>(i));
    }

    // Keeps the child when it is the same node, else builds it anew in its place.
    void reconcile(std::unique_ptr<Built>& child, const ViewNode& node) {
        if (child && sameNode(*child, node)) {
            update(*child, node);
            return;
        }
        if (child)
            discard(*child);
        child = create(node);
    }

    void updateChildren(Built& built, const ViewNode& node) {
        // Records are moved out as they are matched and leave null behind, so none is used twice,
        // and what is left after the loop is what the new description no longer has.
        std::vector<std::unique_ptr<Built>> old = std::move(built.children);
        std::vector<std::unique_ptr<Built>> next;
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            const ViewNode& child = node.children[i];
            std::unique_ptr<Built> kept;
            // A child with an id is found wherever it stood, so reordering keeps its widget. A
            // child without one is matched by position: turning a, unnamed, b into b, unnamed, a
            // keeps all three, but an insertion at the front pairs the unnamed ones behind it with
            // other records, and those of a different kind are built anew.
            if (!child.id.empty()) {
                for (auto& candidate : old)
                    if (candidate && candidate->id == child.id && candidate->kind == child.kind) {
                        kept = std::move(candidate);
                        break;
                    }
            } else if (i < old.size() && old[i] && old[i]->id.empty()) {
                kept = std::move(old[i]);
            }
            // With no match this creates the child. A match can still be replaced here, for
            // example when its visibility changed.
            reconcile(kept, child);
            next.push_back(std::move(kept));
        }
        for (auto& gone : old)
            if (gone)
                discard(*gone);
        built.children = std::move(next);
        layOut(built, node);
    }

    void layOut(Built& built, const ViewNode& node) {
        QBoxLayout* layout = built.layout;
        // Margins and spacing are set before the comparison below, since they can change while the
        // children stay the same.
        layout->setContentsMargins(static_cast<int>(node.padding.leading), static_cast<int>(node.padding.top),
                                   static_cast<int>(node.padding.trailing),
                                   static_cast<int>(node.padding.bottom));
        layout->setSpacing(static_cast<int>(node.spacing));
        std::vector<QWidget*> widgets;
        std::vector<bool> rooms;
        for (const auto& child : built.children) {
            widgets.push_back(child->widget);
            rooms.push_back(child->room.has_value());
        }
        // The items are put in again only when a widget, its place, a room or the centring
        // changed. New texts and size limits reach the existing layout through Qt.
        if (widgets == built.laidOut && rooms == built.laidOutRooms && node.centred == built.centred)
            return;
        // Deleting an item frees the layout's entry and not the widget, which stays a child of the
        // box and is added again below.
        while (QLayoutItem* item = layout->takeAt(0))
            delete item;
        const bool row = node.kind == Kind::row;
        bool stretches = false;
        for (std::size_t i = 0; i < built.children.size(); ++i) {
            const ViewNode& child = node.children[i];
            QWidget* widget = built.children[i]->widget;
            if (const std::optional<QSize>& room = built.children[i]->room) {
                layout->addItem(new Room(*room));
                continue;
            }
            // With no room either, this can only be a spacer, which takes the spare space.
            if (!widget) {
                layout->addStretch(1);
                stretches = true;
                continue;
            }
            // A wrapping text in a row takes the room it is given, not its narrowest width.
            const bool text = child.kind == Kind::text || child.kind == Kind::labeledValue;
            // A widget with an alignment keeps its preferred size, and one without fills its cell.
            // So in a centred column a button sits in the middle at its own width, while texts,
            // dividers and containers span the column.
            Qt::Alignment alignment;
            if (node.centred && !text && child.kind != Kind::divider && !isContainer(child.kind))
                alignment = row ? Qt::AlignVCenter : Qt::AlignHCenter;
            else if (node.centred && row)
                alignment = Qt::AlignVCenter;
            layout->addWidget(widget, row && text ? 1 : 0, alignment);
            // A widget added to a parent that is already on screen stays hidden until it is shown.
            widget->show();
        }
        // Rows keep to the leading edge, as columns do, unless centred.
        if (row && !stretches && !node.centred)
            layout->addStretch(1);
        // Equal stretches at both ends keep the group in the middle. With a spacer in the row
        // neither is added, as it already takes the spare space: button, spacer, button puts one
        // at each end.
        if (row && node.centred && !stretches) {
            layout->insertStretch(0, 1);
            layout->addStretch(1);
        }
        // Recorded after the work, for the comparison at the next update.
        built.laidOut = std::move(widgets);
        built.laidOutRooms = std::move(rooms);
        built.centred = node.centred;
    }

    static void applyCommon(QWidget* widget, const ViewNode& node) {
        widget->setObjectName(qtString(node.id));
        widget->setToolTip(qtString(node.toolTip));
        widget->setEnabled(node.enabled);
        // Containers have their padding on the layout, and margins on the widget would add to it.
        // Labelled values and pickers keep the zero margins of their inner layout.
        if (!isContainer(node.kind) && node.kind != Kind::labeledValue && node.kind != Kind::picker)
            widget->setContentsMargins(
                static_cast<int>(node.padding.leading), static_cast<int>(node.padding.top),
                static_cast<int>(node.padding.trailing), static_cast<int>(node.padding.bottom));
        // A fixed width sets both limits at once and wins over minWidth and maxWidth. Otherwise
        // both are written at each update, falling back to 0 and Qt's maximum, so limits from an
        // earlier description do not stay.
        if (node.width) {
            widget->setFixedWidth(static_cast<int>(*node.width));
        } else {
            widget->setMinimumWidth(node.minWidth ? static_cast<int>(*node.minWidth) : 0);
            // The spinner's default below applies only where the node gives no maxWidth: 80 pixels
            // at scale 1, 40 at scale 0.5.
            std::optional<double> maxWidth = node.maxWidth;
            // A spinner keeps to a short bar, longer at a larger scale.
            if (!maxWidth && node.kind == Kind::progress && !node.fraction)
                maxWidth = 80 * node.scale;
            widget->setMaximumWidth(maxWidth ? static_cast<int>(*maxWidth) : QWIDGETSIZE_MAX);
        }
        if (node.minHeight)
            widget->setMinimumHeight(static_cast<int>(*node.minHeight));
        widget->setAccessibleName(qtString(node.text));
        if (node.opacity < 1) {
            // A widget has at most one effect and owns it. It is made when first needed, and later
            // updates only change its opacity.
            auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
            if (!effect) {
                effect = new QGraphicsOpacityEffect(widget);
                widget->setGraphicsEffect(effect);
            }
            effect->setOpacity(node.opacity);
        } else if (widget->graphicsEffect()) {
            // Qt deletes the effect here, and a fully opaque widget is painted directly again.
            widget->setGraphicsEffect(nullptr);
        }
    }

    Executor& main_;
    std::shared_ptr<const std::function<void()>> afterAction_;
};

} // namespace

QtViewHost::QtViewHost(Executor& main)
    : main_(main)
    , widget_(std::make_unique<QWidget>()) {
    auto* layout = new QVBoxLayout(widget_.get());
    layout->setContentsMargins(12, 12, 12, 12);
}

QtViewHost::~QtViewHost() = default;

// Connections keep the hook that was current when they were made. Set it before the first
// setContent, as a later one reaches only connections made after it.
void QtViewHost::setAfterAction(std::function<void()> afterAction) {
    afterAction_ = std::make_shared<const std::function<void()>>(std::move(afterAction));
}

namespace {

// The first new widget that asked for the keyboard gets it, once it is in the window.
void giveFocus(QtViewHost::Built& built, bool& given) {
    // The exchange stands first in the condition, so a request is cleared even when another widget
    // was already given the focus, and does not come up again at a later redraw. A parent is asked
    // before its children, and these in their order.
    if (std::exchange(built.wantsFocus, false) && !given && built.widget) {
        built.widget->setFocus();
        given = true;
    }
    for (auto& child : built.children)
        giveFocus(*child, given);
}

} // namespace

void QtViewHost::setContent(const ViewNode& content) {
    Builder builder(main_, afterAction_);
    bool focused = false;
    if (root_ && Builder::sameNode(*root_, content)) {
        builder.update(*root_, content);
        // A kept root can have gained new children, and one of them may have asked for the
        // keyboard.
        giveFocus(*root_, focused);
        return;
    }
    if (root_) {
        widget_->layout()->removeWidget(root_->widget);
        Builder::discard(*root_);
    }
    root_ = builder.create(content);
    // A spacer or an invisible node as root leaves the host empty. root_ is kept all the same, for
    // the comparison with the next content.
    if (!root_->widget)
        return;
    widget_->layout()->addWidget(root_->widget);
    // Shown now, not at Qt's next turn, so a redraw never leaves a blank frame.
    root_->widget->show();
    giveFocus(*root_, focused);
}

} // namespace velnor
