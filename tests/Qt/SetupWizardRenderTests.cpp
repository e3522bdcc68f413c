// The setup wizard's window drawn by the Qt window host under the offscreen platform, one picture per
// step in the build folder (qt-renders/wizard-*.png), each checked for its size, texts and buttons;
// and the window host's own behaviour: title, fixed size, the close button, the window list.

#include "Onboarding/Fixtures/SetupWizardFixture.hpp"
#include "Permissions/PermissionsView.hpp"
#include "Platform/Qt/QtWindowHost.hpp"
#include "Qt/Fixtures/QtTestApp.hpp"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using Step = PairingFlow::Step;

// What the flow reads of the settings, set by each picture.
class StubPairingSettings final : public PairingSettings {
public:
    std::string userName() const override { return name; }
    void setUserName(std::string value) override { name = std::move(value); }
    // Stays false, even after storeDeviceToken(), which finishes at once and keeps nothing. The
    // steps drawn are thus set by the test and not by a pairing that took place.
    bool isPaired() const override { return false; }
    PairingMethod pairingMethod() const override { return method; }
    std::optional<std::string> serverMaxBotLink() const override { return botLink; }
    void rememberPublicConfig(const PublicConfigResponse&, std::string_view) override {}
    std::string installId() override { return "INSTALL-1"; }
    std::string serverURL() const override { return "https://velnor.example.com"; }
    Task<void> storeDeviceToken(std::string) override { co_return; }
    void setSetupCompleted(bool) override {}

    // Public so that a test can change them between two pictures; a value holds for later pictures
    // until it is changed again.
    std::string name;
    PairingMethod method = PairingMethod::adminCode;
    std::optional<std::string> botLink;
};

// Adds a real window host and stubbed settings to the wizard fixture. Each draw() opens a wizard
// at the wanted step, so a picture does not depend on walking through the steps before it.
class SetupWizardRender : public ::velnor::testing::SetupWizardFixture {
protected:
    SetupWizardRender()
        : SetupWizardFixture("https://velnor.example.com") {}
    // The wizard belongs to the base class and would otherwise outlive the members declared here.
    // It uses the stub, and its window is shown by the window host, so it has to go before them.
    ~SetupWizardRender() override { wizard.reset(); }

    // Opens a wizard at `step` and draws it; the picture goes to qt-renders/wizard-<name>.png.
    QWidget* draw(const std::string& name, const Step& step) {
        openWizard(stub, step, false, [] {});
        // First the queued work, then the redraw: a change made by a queued task would otherwise
        // be missing from the picture.
        scheduler.runUntilIdle();
        windows.redrawNow();
        QWidget* window = windows.widgetOf(wizard->window());
        EXPECT_NE(window, nullptr);
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // above and the null is passed on to the caller.
        if (!window)
            return nullptr;
        window->adjustSize();
        ::velnor::testing::saveRender(window->grab().toImage(), "wizard-" + name);
        // The width is fixed, while the height may grow with the text of a step and only has a
        // lower limit.
        EXPECT_EQ(window->width(), 480) << name;
        EXPECT_GE(window->height(), 380) << name;
        EXPECT_TRUE(window->isVisible()) << name;
        return window;
    }

    // Leaves out hidden labels, so a text counts only if the user could see it.
    static QStringList labels(QWidget* window) {
        QStringList texts;
        for (auto* label : window->findChildren<QLabel*>())
            if (label->isVisible())
                texts << label->text();
        return texts;
    }
    // Null for a missing button as well as a hidden one; the tests use it both to find a button
    // and to prove that none is offered.
    static QPushButton* button(QWidget* window, const QString& title) {
        for (auto* candidate : window->findChildren<QPushButton*>())
            if (candidate->text() == title && candidate->isVisible())
                return candidate;
        return nullptr;
    }

    StubPairingSettings stub;
    // Made before the window host, which follows the application's state.
    QApplication& application = ::velnor::testing::qtTestApp();
    QtWindowHost windows{scheduler};
};

// Goes through the steps in the wizard's order, with variants where the settings or the
// permissions change the text. The stub is changed just before the picture that needs it and keeps
// its value afterwards.
TEST_F(SetupWizardRender, EachStepIsDrawnWithItsTextsAndButtons) {
    QWidget* window = draw("name", Step::enterName());
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), "Настройка Velnor");
    EXPECT_TRUE(labels(window).contains("Как вас зовут?"));
    EXPECT_TRUE(labels(window).contains("Настройка Velnor"));
    auto* name = window->findChild<QLineEdit*>(QString::fromUtf8(SetupWizardView::Ids::nameField.data()));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->placeholderText(), "Имя Фамилия");
    EXPECT_LE(name->maximumWidth(), 280);
    ASSERT_TRUE(button(window, "Продолжить →"));
    EXPECT_FALSE(button(window, "Продолжить →")->isEnabled());
    // Typing enables the button only through the flow and a redraw, so both are run before the
    // button is looked up again.
    name->insert("Анна");
    scheduler.runUntilIdle();
    windows.redrawNow();
    EXPECT_TRUE(button(window, "Продолжить →")->isEnabled());
    // The redraw has to update the field in place; a new one would take the caret away from
    // someone still typing.
    EXPECT_EQ(window->findChild<QLineEdit*>(QString::fromUtf8(SetupWizardView::Ids::nameField.data())), name);

    // The stub starts with the admin code method, hence the text about the administrator.
    window = draw("bot-admin", Step::openBot());
    EXPECT_TRUE(
        labels(window).contains("Код привязки выдаёт администратор: панель → «Пользователи» → сотрудник → "
                                "«Выдать код привязки». Введите его ниже."));
    EXPECT_TRUE(button(window, "Продолжить →"));

    stub.method = PairingMethod::max;
    stub.botLink = "https://max.ru/velnor_bot";
    window = draw("bot-max-link", Step::openBot());
    EXPECT_TRUE(
        labels(window).contains("Откройте бота Velnor в MAX и отправьте /start — бот пришлёт код привязки"));
    EXPECT_TRUE(button(window, "Открыть MAX"));
    // Differs from the link above only in using http, and that is enough for it not to be offered:
    // the step falls back to entering the code by hand.
    stub.botLink = "http://max.ru/velnor_bot";
    window = draw("bot-max-no-link", Step::openBot());
    EXPECT_TRUE(button(window, "Ввести код"));

    // The method is still MAX from the block above; it is set back for the next picture.
    window = draw("code-max", Step::enterCode());
    EXPECT_TRUE(labels(window).contains("Введите код из MAX"));
    stub.method = PairingMethod::adminCode;
    window = draw("code-admin", Step::enterCode());
    EXPECT_TRUE(labels(window).contains("Введите код привязки"));
    auto* code = window->findChild<QLineEdit*>(QString::fromUtf8(SetupWizardView::Ids::codeField.data()));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->width(), 180);
    EXPECT_EQ(code->placeholderText(), "000000");
    EXPECT_FALSE(button(window, "Подключить")->isEnabled());
    // The dash and the space are dropped and the full-width "６" becomes an ordinary 6, so the six
    // digits "123456" remain and the button is enabled.
    code->insert("12-34 5６");
    scheduler.runUntilIdle();
    windows.redrawNow();
    EXPECT_EQ(code->text(), "123456");
    EXPECT_TRUE(button(window, "Подключить")->isEnabled());

    window = draw("pairing", Step::pairing());
    EXPECT_TRUE(labels(window).contains("Подключаемся к серверу..."));
    EXPECT_EQ(window->findChildren<QProgressBar*>().size(), 1);
    // Searches all buttons, hidden ones included: nothing can be pressed while the pairing runs.
    EXPECT_TRUE(window->findChildren<QPushButton*>().isEmpty());

    window = draw("waiting", Step::waitingApproval());
    EXPECT_TRUE(labels(window).contains("Ждём одобрения администратора"));
    EXPECT_TRUE(button(window, "Отмена"));
    EXPECT_TRUE(button(window, "Отмена")->isFlat());

    window = draw("permissions", Step::permissions());
    EXPECT_TRUE(labels(window).contains(QString::fromUtf8(PermissionsView::wizardExplanation.data(),
                                                          PermissionsView::wizardExplanation.size())));
    EXPECT_TRUE(button(window, "Продолжить →"));

    window = draw("done", Step::done());
    EXPECT_TRUE(labels(window).contains("Velnor настроен!"));
    EXPECT_TRUE(labels(window).contains(
        "Начните запись сочетанием ⌃⌘R. Автозапись звонков можно включить в Настройках."));
    EXPECT_FALSE(button(window, "Назад к разрешениям"));
    EXPECT_TRUE(button(window, "Начать работу"));

    // Set before draw(), so the wizard opens with the microphone refused. This adds the warning
    // and the way back to the permissions, both absent with the answers used for the picture
    // before.
    answer.microphone = PermissionStatus::denied;
    window = draw("done-incomplete", Step::done());
    bool warned = false;
    for (const QString& text : labels(window))
        warned = warned || text.endsWith("Не выдано: Микрофон — записи будут неполными");
    EXPECT_TRUE(warned);
    EXPECT_TRUE(button(window, "Назад к разрешениям"));

    window = draw("failed", Step::failed("Код не принят (404). Проверьте код и попробуйте снова."));
    EXPECT_TRUE(labels(window).contains("Ошибка подключения"));
    EXPECT_TRUE(labels(window).contains("Код не принят (404). Проверьте код и попробуйте снова."));
    EXPECT_TRUE(button(window, "Попробовать снова"));
}

// What a keystroke changed is drawn before the next key is handled: the sixth digit enables
// "Подключить" at once, so a Tab typed right after it moves there.
TEST_F(SetupWizardRender, TheSixthDigitEnablesConnectBeforeTheNextKey) {
    QWidget* window = draw("code-typed", Step::enterCode());
    ASSERT_TRUE(window);
    auto* code = window->findChild<QLineEdit*>(QString::fromUtf8(SetupWizardView::Ids::codeField.data()));
    QPushButton* connect = button(window, "Подключить");
    ASSERT_TRUE(code && connect);
    // Qt gives keyboard focus only inside the active window; without this line hasFocus() below
    // would stay false.
    QApplication::setActiveWindow(window);
    code->setFocus();
    ASSERT_TRUE(code->hasFocus());
    // Sends a key straight to whatever has the focus at that moment, looked up anew each time.
    // Neither the scheduler nor redrawNow() is called between keys, so the drawing has to happen
    // as part of handling the key.
    const auto key = [&](int key, const QString& text) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
        QApplication::sendEvent(QApplication::focusWidget(), &press);
    };
    // Each digit becomes its key code and its text: '4' gives Qt::Key_0 + 4, which is Qt::Key_4,
    // with the text "4".
    for (const char digit : std::string("482913"))
        key(Qt::Key_0 + (digit - '0'), QString(QChar(digit)));
    EXPECT_EQ(code->text(), "482913");
    // Uses the pointer taken before the typing, so the button must have been updated in place and
    // not replaced.
    EXPECT_TRUE(connect->isEnabled());
    // Tab skips disabled widgets, so the focus reaches this button only if the sixth digit had
    // already enabled it.
    key(Qt::Key_Tab, QString());
    EXPECT_TRUE(connect->hasFocus());
}

TEST_F(SetupWizardRender, TheCloseButtonClosesTheShellWindowAndTheListFindsItByTitle) {
    // Created before the wizard opens, so it has to stand just before the wizard's window in the
    // list checked below.
    ShellWindow other("Разрешения Velnor", {480, 520});
    QWidget* window = draw("close", Step::enterCode());
    ASSERT_TRUE(window);
    // Not resizable, closable, not minimisable.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_TRUE(window->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(ShellWindow::firstTitled("Настройка Velnor"), &wizard->window());
    const auto all = ShellWindow::all();
    // A lower bound, and the checks count from the end, so windows listed earlier do not disturb
    // the test.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], &other);
    EXPECT_EQ(all.back(), &wizard->window());

    // Declared before the subscription that writes into it, so it is destroyed after it. The
    // subscription must be held in a variable for as long as closings are to be observed.
    std::vector<std::string> closing;
    Subscription closes =
        ShellWindow::observeAnyWillClose([&](ShellWindow& closed) { closing.push_back(closed.title()); });
    // Closes the Qt widget, not the shell window, so the news has to travel from Qt to the shell
    // window, the wizard and its flow.
    window->close();
    EXPECT_FALSE(wizard->isVisible());
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(wizard->flow().isWindowClosed());
    // Compares the whole list, so a second notice for the same closing would fail as well.
    EXPECT_EQ(closing, std::vector<std::string>{"Настройка Velnor"});
    // Kept when closed: shown again, the same window comes back.
    wizard->window().show();
    EXPECT_TRUE(window->isVisible());
    // Same pointer as before the closing: the widget was hidden and kept, not destroyed and made
    // again.
    EXPECT_EQ(windows.widgetOf(wizard->window()), window);
}

} // namespace
} // namespace velnor
