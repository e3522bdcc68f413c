/*
 * Runs the dictation's clipboard paste against a private X server: the lease takes the clipboard,
 * the chord reaches a separate text-field process, and the user's text comes back. Two clocks
 * drive it. The manual scheduler moves the paste's queues only when a test advances it, while
 * pumpUntil() runs Qt's events so that requests and notices from the server are handled; the order
 * in which a test uses them decides what happens first. The field answers through its log file,
 * and ClipboardClient plays the other applications. The later tests use the pasteboard and the
 * posted keys without that fixture. The server and its clipboard are shared by the whole program,
 * so a test has to undo lasting changes.
 */
#include "Dictation/DictationClipboardLease.hpp"
#include "Dictation/DictationClipboardPaste.hpp"
#include "Dictation/DictationPasteKey.hpp"
#include "Platform/Fixtures/ChildProcess.hpp"
#include "Platform/Host/X11Connection.hpp"
#include "Platform/Host/X11KeyEventTaps.hpp"
#include "Platform/Host/X11SessionKeys.hpp"
#include "Platform/Qt/QtPasteboard.hpp"
#include "QtX11/Fixtures/ClipboardClient.hpp"
#include "QtX11/Fixtures/QtX11TestApp.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/UserDefaults.hpp"

#define XK_LATIN1
#include <QClipboard>
#include <QGuiApplication>
#include <X11/keysym.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using testing::ClipboardClient;

const std::string kPlain{Pasteboard::plainText};

// Runs Qt's events only; the manual scheduler stands still meanwhile. With its single parameter it
// can be handed to ClipboardClient::read() as it is.
bool pumpUntil(const std::function<bool()>& done) {
    return testing::processEventsUntil(done);
}

// Reads as a separate X client, so the answer comes through the server and not from QtPasteboard's
// own state. Events are pumped during the read because this process may be the owner that has to
// answer it.
std::optional<std::string> readClipboard() {
    testing::ClipboardClient reader(testing::qtX11Display());
    return reader.read(pumpUntil);
}

// The text-field application, started on the private server with the keyboard focus.
class TextField {
public:
    explicit TextField(const std::filesystem::path& folder)
        : output_(folder / "field.log") {
        // The child gets the private display, and the test's folder as its home and runtime
        // folder, which keeps it off the real user's session and settings.
        pid_ = spawnProcess({VELNOR_TEXT_FIELD},
                            {"DISPLAY=" + testing::qtX11Display(), "QT_QPA_PLATFORM=xcb",
                             "XDG_RUNTIME_DIR=" + folder.string(), "HOME=" + folder.string()},
                            output_);
    }
    ~TextField() { endProcess(pid_); }

    // The field prints this line only once it has the focus, so keys sent afterwards arrive in it.
    bool waitReady() {
        return pumpUntil([this] { return lines().find("ready\n") != std::string::npos; });
    }
    // Waits until the field holds `text`; whether it did.
    bool waitFor(const std::string& text) {
        // Searches the whole log, so a text the field held earlier matches too. Each line carries
        // the full content: pasting "b" after "a" logs "text:ab", which waitFor("b") does not
        // match.
        return pumpUntil([&] { return lines().find("text:" + text + "\n") != std::string::npos; });
    }
    // Opens the file afresh on each call, since the child keeps adding to it. A file that is
    // missing or still empty gives an empty string.
    std::string lines() const {
        std::ifstream in(output_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    std::filesystem::path output_;
    pid_t pid_ = -1;
};

// The server's keyboard as a test arranges it, and as it was again at the end.
class RemappedKeys {
public:
    // Reads the whole keyboard table once and keeps it as the base for every later change and for
    // the restore.
    explicit RemappedKeys(const std::string& display)
        : connection_(xcb_connect(display.c_str(), nullptr)) {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        first_ = setup->min_keycode;
        // The range includes both ends. X keycodes lie between 8 and 255, so the count is at most
        // 255 - 8 + 1 = 248 and fits the byte.
        count_ = std::uint8_t(setup->max_keycode - setup->min_keycode + 1);
        auto* mapping = xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, first_, count_), nullptr);
        perKeycode_ = mapping->keysyms_per_keycode;
        const auto* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
        // The symbols lie inside the reply, so they are copied before it is freed. The list is
        // flat, with perKeycode_ entries for each key.
        saved_.assign(symbols, symbols + xcb_get_keyboard_mapping_keysyms_length(mapping));
        std::free(mapping);
    }
    // The server lives on for the other tests, so the saved table goes back before the connection
    // closes.
    ~RemappedKeys() {
        apply(saved_);
        xcb_disconnect(connection_);
    }

    // Every key with one symbol gets the other.
    void swap(xcb_keysym_t a, xcb_keysym_t b) {
        // Each change starts from the saved table and not from the current one, so it replaces the
        // change before it instead of adding to it.
        auto symbols = saved_;
        // Both directions are decided in one pass. Two replacements in a row would turn a into b
        // and then every b into a, leaving no b at all.
        for (auto& symbol : symbols)
            symbol = symbol == a ? b : symbol == b ? a : symbol;
        apply(symbols);
    }
    void remove(xcb_keysym_t gone) {
        auto symbols = saved_;
        // Zero is X's "no symbol", so the key stays in the table and types nothing.
        std::replace(symbols.begin(), symbols.end(), gone, xcb_keysym_t{0});
        apply(symbols);
    }

private:
    void apply(const std::vector<xcb_keysym_t>& symbols) {
        xcb_change_keyboard_mapping(connection_, count_, first_, perKeycode_, symbols.data());
        // Changing the mapping has no reply of its own. The server handles one client's requests
        // in order, so once this reply is here the new table is in force.
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    xcb_connection_t* connection_;
    std::uint8_t first_ = 0, count_ = 0, perKeycode_ = 0;
    std::vector<xcb_keysym_t> saved_;
};

// Members are built in the order they are declared, and that order matters: the application starts
// the server and sets its display, the folder exists before the log and the field use it, and the
// connection and taps come before the paste keys. `paste` refers to most of the others, so it
// comes last and is destroyed first.
class X11ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(display, nullptr);
        // Without this wait the chord could be sent before the field has the focus, and the paste
        // would be lost.
        ASSERT_TRUE(field.waitReady()) << field.lines();
    }
    void TearDown() override {
        // The active lease is reached through a static call, so one left open would carry over
        // into the next test. It is settled while the pasteboard and queues still exist, then the
        // queued work is run.
        DictationClipboardLease::settleActiveNow();
        main.runUntilIdle();
    }

    // Another application copies `text`, and this desktop notices, as it does long before a dictation
    // ends.
    void copyElsewhere(ClipboardClient& client, std::string text) {
        // The count is taken before the copy, so the wait ends only on a change that came after
        // it.
        const int before = pasteboard.changeCount();
        client.own(std::move(text));
        ASSERT_TRUE(pumpUntil([&] { return pasteboard.changeCount() > before; }));
    }

    QApplication& app = testing::qtX11TestApp();
    TempHome home;
    tokentest::LogCapture log{home.path() / "velnor.log"};
    TextField field{home.path()};
    ManualScheduler main;
    Executor& insertQueue = main.makeExecutor("com.velnor.dictation.insert");
    Executor& leaseQueue = main.makeExecutor("com.velnor.dictation.clipboard");
    Executor& restoreQueue = main.makeExecutor("utility");
    std::shared_ptr<InMemoryDefaultsStore> backing = std::make_shared<InMemoryDefaultsStore>();
    UserDefaults defaults{"velnor-tests-x11-clipboard", backing};
    QtPasteboard pasteboard;
    std::shared_ptr<X11Connection> display = X11Connection::open(testing::qtX11Display());
    X11KeyEventTaps taps{testing::qtX11Display()};
    X11PasteKeys pasteKeys = makeX11PasteKeys(display, taps);
    // Refers into pasteKeys, so it must stay declared after it.
    SessionKeys& keys = *pasteKeys.keys;
    // The paste key is fixed at 9, the code the layout test expects for v, so these pastes do not
    // depend on DictationPasteKey.
    DictationClipboardPaste paste{{
        .pasteboard = pasteboard,
        .keys = keys,
        .defaults = defaults,
        .leaseQueue = leaseQueue,
        .restoreQueue = restoreQueue,
        .pasteKey = [] { return std::uint16_t{9}; },
    }};
};

TEST_F(X11ClipboardTest, TheFieldPastesTheLeasedTextAndTheUsersTextComesBack) {
    ClipboardClient user(testing::qtX11Display());
    copyElsewhere(user, "текст пользователя");

    auto state = spawn(insertQueue, paste.pasteViaClipboard("диктовка", false));
    main.advance(80ms);
    // The user's client learns of its loss from the server, so Qt's events have to run before the
    // chord is sent.
    EXPECT_TRUE(pumpUntil([&] { return !user.owns(); })) << "the lease owns the clipboard";
    main.advance(40ms); // the chord's four events
    ASSERT_TRUE(field.waitFor("диктовка")) << field.lines();
    EXPECT_EQ(state.get(), "promiseRestoreOnReceipt");
    // The paste has returned its result by now, but the lease stays active until the user's text
    // is back.
    const auto lease = DictationClipboardLease::active();
    ASSERT_NE(lease, nullptr);
    EXPECT_TRUE(lease->wait().sawReceipt()) << "the field's read is seen";

    // Settling runs on the manual clock, so the lease cannot end before this step, however long
    // the field took.
    main.advance(250ms);
    EXPECT_EQ(DictationClipboardLease::active(), nullptr);
    EXPECT_EQ(readClipboard(), "текст пользователя");
    EXPECT_EQ(log.only("dictationClipboardSettled")->context,
              (VelLog::Context{{"ours", "1"}, {"receipt", "1"}, {"kept", "0"}}));
}

TEST_F(X11ClipboardTest, AClientTakingTheClipboardBeforeTheSettleKeepsIt) {
    ClipboardClient user(testing::qtX11Display());
    copyElsewhere(user, "текст пользователя");
    spawn(insertQueue, paste.pasteViaClipboard("диктовка", false));
    // The same 80 ms and 40 ms as in the test above, in one step.
    main.advance(120ms);
    ASSERT_TRUE(field.waitFor("диктовка")) << field.lines();
    const auto lease = DictationClipboardLease::active();
    ASSERT_NE(lease, nullptr);

    ClipboardClient third(testing::qtX11Display());
    copyElsewhere(third, "новее");
    // The loss arrives as an event, so it is awaited before the clock moves; otherwise the lease
    // could settle still believing that it owns the clipboard.
    ASSERT_TRUE(pumpUntil([&] { return lease->wait().ownershipLost; }));
    main.advance(100ms);
    EXPECT_TRUE(lease->isFinished());
    EXPECT_EQ(readClipboard(), "новее");
    EXPECT_EQ(log.only("dictationClipboardSettled")->context->at("ours"), "0");
}

TEST_F(X11ClipboardTest, TheEagerRestoreWaitsUntilTheFieldHasRead) {
    defaults.set(std::string(DictationClipboardPaste::promisedClipboardKey), DefaultsValue(false));
    ClipboardClient user(testing::qtX11Display());
    copyElsewhere(user, "текст пользователя");
    // This process answers no read until after the restore's pause, as when the field is slow to read.
    auto state = spawn(insertQueue, paste.pasteViaClipboardEagerly("диктовка", false));
    // No Qt event runs during this step, so the restore's pause passes while the field's request
    // is still unanswered. A restore that went by time alone would put the user's text back first,
    // and the field would paste that.
    main.advance(2s);
    ASSERT_EQ(state.get(), "restoreScheduled");
    ASSERT_TRUE(field.waitFor("диктовка")) << field.lines();
    main.advance(20ms);
    EXPECT_EQ(readClipboard(), "текст пользователя");
}

// The chord goes out on the key the current layout puts v on; a layout without v falls back with its
// reason, and a new layout is not answered from the cache of the old one.
TEST_F(X11ClipboardTest, TheChordTakesVFromTheCurrentLayout) {
    // Declared first, so the layout goes back even when an assertion leaves the test early.
    RemappedKeys keyboard(testing::qtX11Display());
    DictationPasteKey pasteKey(*pasteKeys.layout, main);
    KeyboardLayout& layout = *pasteKeys.layout;
    const auto us = layout.current();
    ASSERT_TRUE(us);
    EXPECT_EQ(pasteKey.resolveOnMain(), 9);

    keyboard.swap(XK_v, XK_k);
    const auto swapped = layout.current();
    ASSERT_TRUE(swapped);
    // The id has to change with the table, since it is what tells a cached answer that the layout
    // is another one.
    EXPECT_NE(swapped->id, us->id);
    ClipboardClient user(testing::qtX11Display());
    copyElsewhere(user, "текст пользователя");
    spawn(insertQueue, paste.pasteViaClipboard("диктовка", false));
    main.advance(120ms);
    // After the swap the old v key types k. A chord sent to that old place would be Control-K, and
    // the text would never appear in the field.
    ASSERT_TRUE(field.waitFor("диктовка")) << field.lines();

    // Works from the saved table, so k is back on its own key and v is on none.
    keyboard.remove(XK_v);
    // The fallback is the same number as the answer for the first layout, so only the logged
    // reason below shows which way it was reached.
    EXPECT_EQ(pasteKey.resolveOnMain(), 9);
    EXPECT_EQ(log.only("dictationPasteKeyFallback")->context->at("reason"), "noVInLayout");
}

// A promise is asked of its owner at every read, from this process or another client; losing the
// clipboard to another client tells the owner and moves the change count.
class RecordingOwner final : public PasteboardOwner {
public:
    // Puts the text in at the moment it is asked for, and counts each request.
    void provideData(Pasteboard& pasteboard, const std::string& type) override {
        ++asked;
        pasteboard.setString("обещанное", type);
    }
    void changedOwner(Pasteboard&) override { ++lost; }
    int asked = 0;
    int lost = 0;
};

TEST(QtX11Pasteboard, PromisesAreAskedAtEveryReadAndOwnersLearnOfTheirLoss) {
    testing::qtX11TestApp();
    QtPasteboard pasteboard;
    auto owner = std::make_shared<RecordingOwner>();
    // A successful declaration returns the new change count, 1 or more; 0 stands for a refusal.
    const int declared = pasteboard.declareTypes({kPlain}, owner);
    ASSERT_GE(declared, 1);
    for (int read = 1; read <= 2; ++read) {
        // A new client for each round, so the second read cannot be served from what the first one
        // received.
        ClipboardClient reader(testing::qtX11Display());
        EXPECT_EQ(reader.read(pumpUntil), "обещанное");
        EXPECT_EQ(owner->asked, read);
    }
    EXPECT_EQ(pasteboard.items(), (std::vector<PasteboardItem>{{{kPlain, "обещанное"}}}));
    // Two reads by clients and one by items() above make 3.
    EXPECT_EQ(pasteboard.readsOfOwnData(), 3);

    ClipboardClient other(testing::qtX11Display());
    other.own("чужое");
    // The owner's notice and the change count are awaited separately, so the test does not depend
    // on which comes first.
    ASSERT_TRUE(pumpUntil([&] { return owner->lost == 1; }));
    EXPECT_TRUE(pumpUntil([&] { return pasteboard.changeCount() > declared; }));
    // No value, rather than 0, once the clipboard belongs to someone else.
    EXPECT_EQ(pasteboard.readsOfOwnData(), std::nullopt);
    EXPECT_EQ(pasteboard.string(), "чужое");
}

// A client that took the clipboard after the last event this desktop handled wins against our write
// (the server goes by time): the write is refused, never reported as done.
TEST(QtX11Pasteboard, AWriteTheServerRefusedIsReportedAsRefused) {
    testing::qtX11TestApp();
    QtPasteboard pasteboard;
    ASSERT_TRUE(pasteboard.writeItems({{{kPlain, "наше"}}}));
    ClipboardClient other(testing::qtX11Display());
    // No events are pumped between this and the write below, so Qt still holds the older time.
    // Pumping here would let this process catch up, and the write could then succeed.
    other.own("чужое");
    auto owner = std::make_shared<RecordingOwner>();
    EXPECT_EQ(pasteboard.declareTypes({kPlain}, owner), 0);
    EXPECT_FALSE(pasteboard.writeItems({{{kPlain, "наше"}}}));
    EXPECT_EQ(readClipboard(), "чужое");
    // A refused declaration must not leave its owner in use: the read above got the other client's
    // text without asking it.
    EXPECT_EQ(owner->asked, 0);
}

TEST(QtX11Pasteboard, CallsFromAnotherThreadRunOnTheGuiThread) {
    testing::qtX11TestApp();
    QtPasteboard pasteboard;
    // The image bytes are not valid UTF-8, so a detour through text would change them and fail the
    // comparison below.
    const std::vector<PasteboardItem> items{
        {{kPlain, "из потока"}, {"image/png", std::string(4096, '\x89')}}};
    auto written = std::async(std::launch::async, [&] {
        pasteboard.clearContents();
        return pasteboard.writeItems(items);
    });
    // The worker's calls wait for this thread to run them. Calling get() here without pumping
    // events would block both threads for good.
    ASSERT_TRUE(pumpUntil([&] { return written.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(written.get());
    auto read = std::async(std::launch::async, [&] { return pasteboard.items(); });
    ASSERT_TRUE(pumpUntil([&] { return read.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(read.get(), items);
    ClipboardClient reader(testing::qtX11Display());
    EXPECT_EQ(reader.read(pumpUntil), "из потока");
}

TEST(QtX11SessionKeys, ThePasteChordReachesTheTapsAsOurOwn) {
    testing::qtX11TestApp();
    ManualScheduler loop;
    Executor& tapLoop = loop.makeExecutor("tap");
    X11KeyEventTaps taps(testing::qtX11Display());
    std::mutex mutex;
    std::vector<KeyTapEvent> seen;
    // The callback and the checks share `seen` under the mutex. Both are declared before the tap,
    // so they outlive it.
    auto tap = taps.create(KeyEventType::maskBit(KeyEventType::keyDown) |
                               KeyEventType::maskBit(KeyEventType::keyUp) |
                               KeyEventType::maskBit(KeyEventType::flagsChanged),
                           [&](const KeyTapEvent& event) {
                               std::lock_guard lock(mutex);
                               seen.push_back(event);
                               return TapVerdict::pass;
                           });
    ASSERT_NE(tap, nullptr);
    tap->attach(tapLoop);
    tap->setEnabled(true);
    EXPECT_EQ(makeX11PasteKeys(nullptr, taps).keys, nullptr) << "no display, no posting";
    auto keys = makeX11PasteKeys(X11Connection::open(testing::qtX11Display()), taps).keys;
    // Command down, the key down and up, Command up: four events, the last with no flags because
    // nothing is held any more.
    keys->post(55, true, SessionKeys::commandFlag);
    keys->post(9, true, SessionKeys::commandFlag);
    keys->post(9, false, SessionKeys::commandFlag);
    keys->post(55, false, 0);
    // The tap delivers on tapLoop, which moves only when the scheduler is run, so each poll drains
    // it before counting.
    ASSERT_TRUE(pumpUntil([&] {
        loop.runUntilIdle();
        std::lock_guard lock(mutex);
        return seen.size() >= 4;
    }));
    // Stops the tap before the list is walked, so nothing is added during the checks.
    tap->invalidate();
    std::lock_guard lock(mutex);
    for (const auto& event : seen)
        EXPECT_EQ(event.sourcePid, taps.ownProcessId()) << event.keyCode;
    // Index 1 is the key's press, since index 0 is the modifier that goes down before it.
    EXPECT_EQ(seen[1].type, KeyEventType::keyDown);
    EXPECT_EQ(seen[1].keyCode, 9);
    EXPECT_EQ(seen[0].keyCode, 59) << "Command goes out as Control";
}

} // namespace
} // namespace velnor
