/*
 * Builds ViewNode trees, hands them to QtViewHost::setContent() and checks the real Qt widgets
 * that come out: their text, state, size and place. The tests then act as the user by clicking,
 * inserting text or emitting signals, and look at what the node's callback received. Several
 * callbacks call setContent() again while Qt is still inside the event that triggered them, so
 * redrawing from within a widget's own signal is a main subject here. Nodes carry an id that
 * becomes the widget's object name, which is how findChild() locates them and how a test tells a
 * kept widget from a rebuilt one. No event loop runs, so posted events such as deferred deletes
 * and layout requests are delivered by hand where a check depends on them.
 */
#include "Platform/Qt/QtViewHost.hpp"
#include "Qt/Fixtures/QtTestApp.hpp"
#include "Support/ManualScheduler.hpp"
#include "Views/RecordingsFolderRowBody.hpp"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>
#include <QWidget>
#include <gtest/gtest.h>
#include <string>

namespace velnor {
namespace {

using testing::qtTestApp;
using testing::saveRender;

// Hidden buttons are passed over, and a child of a window that was not shown counts as hidden, so
// show() has to come before this search. A null result is also how a test proves that a button is
// gone.
QPushButton* buttonTitled(QWidget* root, const QString& title) {
    for (auto* button : root->findChildren<QPushButton*>())
        if (button->text() == title && button->isVisible())
            return button;
    return nullptr;
}

class QtViewHostTest : public ::testing::Test {
protected:
    // Qt allows no widget before the application object exists, and each test body builds its
    // QtViewHost only after SetUp().
    void SetUp() override { qtTestApp(); }

    // A row with its optional parts filled in: a progress line, a notice, and one button disabled
    // beside two enabled ones, so a single drawing covers these states.
    RecordingsFolderRow::Content content() const {
        RecordingsFolderRow::Content c;
        c.path = "~/Library/Application Support/Velnor/Recordings";
        c.pathTooltip = "/home/u/Library/Application Support/Velnor/Recordings";
        c.change = {"Изменить…", true};
        c.reveal = {"Показать в Finder", true};
        c.useDefault = {"По умолчанию", false};
        c.hint = RecordingsFolderRow::hintText;
        c.progress = RecordingsFolderRow::ProgressLine{"Переносим записи… 3 из 7", 0.4};
        c.notice = RecordingsFolderRow::NoticeLine{"⚠ Не удалось перенести 2 файла", true};
        return c;
    }

    // Each host in this file is built on this scheduler. As a fixture member it outlives the
    // hosts, which are locals of the test bodies.
    ManualScheduler main;
};

TEST_F(QtViewHostTest, DrawsTheRecordingsFolderRowAndRunsItsButtons) {
    QtViewHost host(main);
    int acknowledged = 0;
    bool onMain = false;
    RecordingsFolderRowActions actions{.acknowledgeNotice = [&] {
        ++acknowledged;
        // Sampled inside the callback because the check is about the moment the action runs; after
        // click() has returned it would say nothing about that.
        onMain = main.isCurrent();
    }};
    host.setContent(recordingsFolderRowBody(content(), actions));
    // The height of 10 is only a starting value: adjustSize() fits the widget to its content
    // before the picture is grabbed.
    host.widget()->resize(560, 10);
    host.widget()->show();
    host.widget()->adjustSize();
    saveRender(host.widget()->grab().toImage(), "recordings-folder-row");

    QWidget* root = host.widget();
    // Asserted first, since the next line dereferences the result of the same search.
    ASSERT_NE(buttonTitled(root, "Изменить…"), nullptr);
    EXPECT_TRUE(buttonTitled(root, "Изменить…")->isEnabled());
    EXPECT_FALSE(buttonTitled(root, "По умолчанию")->isEnabled());
    bool sawHint = false;
    for (auto* label : root->findChildren<QLabel*>())
        sawHint = sawHint || label->text() == QString::fromUtf8(RecordingsFolderRow::hintText);
    EXPECT_TRUE(sawHint);
    auto bars = root->findChildren<QProgressBar*>();
    ASSERT_EQ(bars.size(), 1);
    // The fraction 0.4 from content() has to arrive as 0.4 × 1000 = 400.
    EXPECT_EQ(bars[0]->value(), 400);

    // click() runs the connected action before it returns, so the counter can be read on the next
    // line without pumping events.
    buttonTitled(root, "Понятно")->click();
    EXPECT_EQ(acknowledged, 1);
    EXPECT_TRUE(onMain);
}

// The clicked button is removed by its own action. The host has to keep that widget alive until
// click() has unwound, or Qt would return into a destroyed object.
TEST_F(QtViewHostTest, AButtonMayRedrawTheViewThatHoldsIt) {
    QtViewHost host(main);
    auto shown = content();
    int redraws = 0;
    // Declared apart from the lambda below, because the lambda passes the same actions on to the
    // next redraw and captures them by reference.
    RecordingsFolderRowActions actions;
    actions.acknowledgeNotice = [&] {
        // The controller clears the notice, the row redraws, and the clicked button goes.
        ++redraws;
        shown.notice.reset();
        host.setContent(recordingsFolderRowBody(shown, actions));
    };
    host.setContent(recordingsFolderRowBody(shown, actions));
    host.widget()->show();
    buttonTitled(host.widget(), "Понятно")->click();
    // With no event loop running, widgets given to deleteLater() would linger. This call delivers
    // just the deferred deletes, for all objects, so the searches below see the tree after the old
    // button is really gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(redraws, 1);
    EXPECT_EQ(buttonTitled(host.widget(), "Понятно"), nullptr);
    EXPECT_NE(buttonTitled(host.widget(), "Изменить…"), nullptr);
}

// A field being typed into stays the same widget through redraws: its focus and caret survive, and a
// filtering edit shows the filter's answer at once.
TEST_F(QtViewHostTest, AFieldKeepsItsFocusAndCaretWhileTheViewRedraws) {
    QtViewHost host(main);
    std::string code;
    int redraws = 0;
    // A std::function, not a plain lambda, because onEdit has to call the builder that created it.
    // The captures are references, so these locals must live as long as the host can still call
    // back.
    std::function<ViewNode()> view;
    view = [&] {
        ViewNode field{.kind = ViewNode::Kind::field, .text = code};
        field.id = "code";
        field.placeholder = "000000";
        // Takes what was typed, keeps the ASCII digits and returns the text the field should show:
        // "12a3" leaves code as "123". The redraw happens before the return, so setContent() runs
        // while the field's own edit is still being handled.
        field.onEdit = [&](const std::string& typed) {
            code.clear();
            for (const char c : typed)
                if (c >= '0' && c <= '9')
                    code += c;
            ++redraws;
            host.setContent(view());
            return code;
        };
        // The caption and the button are computed from code on each call, so they show whether a
        // redraw used the filtered text. The button is enabled at exactly six digits.
        return ViewNode::column(
            {ViewNode::caption("Код: " + std::to_string(code.size()), ViewNode::Tint::secondary),
             std::move(field), ViewNode::button("Подключить", code.size() == 6, [] {})});
    };
    host.setContent(view());
    host.widget()->show();
    auto* field = host.widget()->findChild<QLineEdit*>("code");
    ASSERT_NE(field, nullptr);
    field->setFocus();
    // The focus is compared with its earlier value and not required to be true, so the check holds
    // whether or not the platform granted it.
    const bool focusedBefore = field->hasFocus();
    field->insert("12a3");
    // The insert counts as one edit. If writing the filtered "123" back into the field called
    // onEdit again, this would be 2.
    EXPECT_EQ(redraws, 1);
    // The pointer is compared, not just the id: a rebuilt field with the same name would have lost
    // its caret and focus.
    EXPECT_EQ(host.widget()->findChild<QLineEdit*>("code"), field);
    EXPECT_EQ(field->text(), "123");
    EXPECT_EQ(field->hasFocus(), focusedBefore);
    // Position 1 lies inside "123", so a redraw that sent the caret to either end (0 or 3) would
    // be noticed.
    field->setCursorPosition(1);
    host.setContent(view());
    EXPECT_EQ(field->cursorPosition(), 1);
    EXPECT_EQ(field->placeholderText(), "000000");
    EXPECT_EQ(buttonTitled(host.widget(), "Подключить")->isEnabled(), false);
    // The caret is still at 1, so the text becomes "145623": six digits, enough to enable the
    // button and to make the caption count 6.
    field->insert("456");
    EXPECT_TRUE(buttonTitled(host.widget(), "Подключить")->isEnabled());
    bool sawCount = false;
    for (auto* label : host.widget()->findChildren<QLabel*>())
        sawCount = sawCount || label->text() == "Код: 6";
    EXPECT_TRUE(sawCount);
}

TEST_F(QtViewHostTest, DrawsEveryControlWithItsStateAndRunsItsActions) {
    QtViewHost host(main);
    bool on = false;
    std::string chosenTab = "general";
    std::string picked;
    std::string menuChoice;
    std::function<ViewNode()> view;
    // Reads on and chosenTab afresh on each call, so a redraw shows whatever the callbacks have
    // stored since the last one.
    view = [&] {
        ViewNode toggle{.kind = ViewNode::Kind::toggle, .text = "Автозапись"};
        toggle.id = "toggle";
        toggle.isOn = on;
        toggle.onToggle = [&](bool value) { on = value; };
        ViewNode picker{.kind = ViewNode::Kind::picker, .label = "Хранить аудио"};
        picker.id = "picker";
        picker.choices = {{"days7", "7 дней"}, {"days30", "30 дней"}};
        picker.selection = "days365"; // stored by a newer version: none shown
        picker.onChoose = [&](const std::string& tag) { picked = tag; };
        ViewNode menu{.kind = ViewNode::Kind::menu, .text = "Ещё"};
        menu.id = "menu";
        menu.choices = {{"export", "Экспорт"}};
        menu.onChoose = [&](const std::string& tag) { menuChoice = tag; };
        ViewNode reset = ViewNode::button("↺", true, [] {});
        reset.id = "reset";
        reset.invisible = true;
        reset.toolTip = "Вернуть по умолчанию";
        ViewNode capture = ViewNode::button("⌃⌘R", true, [] {});
        capture.id = "capture";
        capture.opacity = 0.5;
        capture.buttonStyle = ViewNode::ButtonStyle::bordered;
        ViewNode section{.kind = ViewNode::Kind::section,
                         .label = "Сочетания",
                         .children = {ViewNode::row({std::move(capture), std::move(reset),
                                                     ViewNode::statusDot(ViewNode::Tint::green)})}};
        section.id = "section";
        ViewNode general =
            ViewNode::column({std::move(toggle), std::move(picker), std::move(menu), std::move(section)});
        general.label = "Основные";
        general.symbol = "gearshape";
        general.tag = "general";
        ViewNode other = ViewNode::column({ViewNode::caption("Запись", ViewNode::Tint::secondary)});
        other.label = "Запись";
        other.tag = "recording";
        ViewNode tabs{.kind = ViewNode::Kind::tabs, .children = {std::move(general), std::move(other)}};
        tabs.id = "tabs";
        tabs.selection = chosenTab;
        tabs.onChoose = [&](const std::string& tag) {
            // Stored before the redraw, because view() reads chosenTab for the selection; the
            // other way round the redraw would ask for the old tab again.
            chosenTab = tag;
            host.setContent(view());
        };
        ViewNode spinner = ViewNode::progress(std::nullopt);
        spinner.scale = 1.5;
        spinner.id = "spinner";
        return ViewNode::column({std::move(tabs), ViewNode::divider(), std::move(spinner)});
    };
    host.setContent(view());
    host.widget()->resize(480, 10);
    host.widget()->show();
    host.widget()->adjustSize();
    saveRender(host.widget()->grab().toImage(), "controls");

    QWidget* root = host.widget();
    auto* toggle = root->findChild<QCheckBox*>("toggle");
    ASSERT_NE(toggle, nullptr);
    toggle->click();
    EXPECT_TRUE(on);

    // The id belongs to a widget around the combo box, so the combo box is looked for among its
    // children.
    auto* combo = root->findChild<QWidget*>("picker")->findChild<QComboBox*>();
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->count(), 2);
    // "days365" matches neither choice, so the box must stay without a selection and not fall back
    // to the first entry.
    EXPECT_EQ(combo->currentIndex(), -1);
    // Qt emits activated() for a user's choice and not for setCurrentIndex(), so the signal is
    // emitted directly. Index 1 maps to the second tag, "days30".
    Q_EMIT combo->activated(1);
    EXPECT_EQ(picked, "days30");

    auto* menu = root->findChild<QToolButton*>("menu");
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->menu()->actions().size(), 1);
    // trigger() fires the entry's action without opening the popup.
    menu->menu()->actions()[0]->trigger();
    EXPECT_EQ(menuChoice, "export");

    // The invisible reset button is no widget: nothing reaches it.
    EXPECT_EQ(root->findChild<QPushButton*>("reset"), nullptr);
    EXPECT_NE(root->findChild<QPushButton*>("capture")->graphicsEffect(), nullptr);
    EXPECT_EQ(root->findChild<QGroupBox*>("section")->title(), "Сочетания");
    EXPECT_EQ(root->findChild<QProgressBar*>("spinner")->maximumWidth(), 120);

    auto* tabs = root->findChild<QTabWidget*>("tabs");
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->count(), 2);
    // Changing the page runs onChoose, which redraws the view that holds these tabs. The checks
    // below require the same tab widget to survive that, still on index 1 and not thrown back to
    // the first page.
    tabs->setCurrentIndex(1);
    EXPECT_EQ(chosenTab, "recording");
    EXPECT_EQ(root->findChild<QTabWidget*>("tabs"), tabs);
    EXPECT_EQ(tabs->currentIndex(), 1);
}

// Every object the accessibility tree lists under `root`.
void listAccessible(QAccessibleInterface* node, QObjectList& into) {
    // Qt may return a null interface for a widget or a child, so the walk stops there.
    if (!node)
        return;
    into << node->object();
    for (int i = 0; i < node->childCount(); ++i)
        listAccessible(node->child(i), into);
}

// An invisible button leaves its room empty in its row, is out of reach and is not in the accessibility
// tree; made visible again it is a button in the same place.
TEST_F(QtViewHostTest, AnInvisibleButtonKeepsItsPlaceOutsideTheAccessibilityTree) {
    // The two variants differ only in the invisible flag, so a difference in where the dot lands
    // can come from nothing else.
    const auto row = [](bool invisible) {
        ViewNode reset = ViewNode::button("↺", true, [] {});
        reset.id = "reset";
        reset.toolTip = "Вернуть по умолчанию";
        reset.invisible = invisible;
        ViewNode after = ViewNode::statusDot(ViewNode::Tint::green);
        after.id = "after";
        return ViewNode::row({ViewNode::button("⌃⌘R", true, [] {}), std::move(reset), std::move(after)});
    };
    QtViewHost shown(main);
    QtViewHost hidden(main);
    shown.setContent(row(false));
    hidden.setContent(row(true));
    for (QtViewHost* host : {&shown, &hidden}) {
        host->widget()->resize(320, 60);
        host->widget()->show();
    }
    // Layout requests are posted events. Until they are delivered the widgets may still have old
    // positions, and the coordinates compared below would mean nothing.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Positions are taken relative to the host's widget so that two hosts can be compared. A
    // widget that is not found gives (-1, -1).
    const auto placeOf = [](QtViewHost& host, const char* id) {
        QWidget* widget = host.widget()->findChild<QWidget*>(id);
        return widget ? widget->mapTo(host.widget(), QPoint(0, 0)) : QPoint(-1, -1);
    };
    const QPoint after = placeOf(shown, "after");
    // Without this check, a dot missing from both hosts would compare equal at (-1, -1) and the
    // next line would pass.
    ASSERT_NE(after, QPoint(-1, -1));
    EXPECT_EQ(placeOf(hidden, "after"), after);
    EXPECT_EQ(hidden.widget()->findChild<QWidget*>("reset"), nullptr);

    QObjectList listed;
    listAccessible(QAccessible::queryAccessibleInterface(shown.widget()), listed);
    // Shows that the walk does reach a visible reset button, which gives the absence checked in
    // the other tree its meaning.
    EXPECT_TRUE(listed.contains(shown.widget()->findChild<QPushButton*>("reset")));
    listed.clear();
    listAccessible(QAccessible::queryAccessibleInterface(hidden.widget()), listed);
    for (QObject* object : listed)
        EXPECT_NE(object->objectName(), "reset");

    // The same host goes from invisible to visible, so the button has to be created by a redraw
    // and still land where the other host has had it from the start.
    hidden.setContent(row(false));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    auto* reset = hidden.widget()->findChild<QPushButton*>("reset");
    ASSERT_NE(reset, nullptr);
    EXPECT_TRUE(reset->isVisible());
    EXPECT_EQ(reset->toolTip(), "Вернуть по умолчанию");
    EXPECT_EQ(placeOf(hidden, "reset"), placeOf(shown, "reset"));
    EXPECT_EQ(placeOf(hidden, "after"), after);
}

} // namespace
} // namespace velnor
