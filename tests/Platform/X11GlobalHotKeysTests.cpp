#include "Platform/Fixtures/XServer.hpp"
#include "Platform/Host/X11Connection.hpp"
#include "Platform/Host/X11GlobalHotKeys.hpp"
#include "Support/ManualScheduler.hpp"

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <thread>

namespace velnor {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSignature = 0x4D524543;
constexpr std::uint32_t kR = 15, kP = 35, kSpace = 49;
constexpr std::uint32_t kCommandShift = 0x300, kControlOption = 0x1800;

class X11GlobalHotKeysTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new XServer();
        ASSERT_TRUE(server->start());
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        other = std::make_unique<XClient>(server->display());
        connection = X11Connection::open(server->display());
        ASSERT_TRUE(connection);
        hotKeys = std::make_unique<X11GlobalHotKeys>(connection, main);
        hotKeys->installHandler([this](const GlobalHotKeys::Press& press) {
            EXPECT_TRUE(main.isCurrent());
            pressed.push_back(press.id ? press.id->id : 0);
            return HotKeyStatus::noErr;
        });
    }
    void TearDown() override {
        hotKeys.reset();
        connection.reset();
        other.reset();
    }

    std::uint8_t key(std::uint32_t keysym) { return other->keycode(keysym); }

    // Waits until `count` presses in all have reached the handler on the main executor.
    bool pressesArrive(std::size_t count) {
        return main.runUntil([&] { return pressed.size() >= count; }, 5s);
    }

    std::uint32_t registerOK(std::uint32_t keyCode, std::uint32_t modifiers, std::uint32_t id) {
        const auto registration = hotKeys->registerHotKey(keyCode, modifiers, {kSignature, id});
        EXPECT_EQ(registration.status, HotKeyStatus::noErr);
        EXPECT_TRUE(registration.ref);
        return registration.ref.value_or(0);
    }

    static inline XServer* server = nullptr;
    ManualScheduler main;
    std::unique_ptr<XClient> other;
    std::shared_ptr<X11Connection> connection;
    std::unique_ptr<X11GlobalHotKeys> hotKeys;
    std::vector<std::uint32_t> pressed;
};

TEST_F(X11GlobalHotKeysTest, APressOfARegisteredCombinationReachesTheHandlerWhateverTheLockKeys) {
    registerOK(kR, kCommandShift, 1);
    registerOK(kSpace, kControlOption, 2);
    const auto super = key(XK_Super_L), shift = key(XK_Shift_L), r = key(XK_r);
    const auto control = key(XK_Control_L), alt = key(XK_Alt_L), space = key(XK_space);
    const auto caps = key(XK_Caps_Lock), numLock = key(XK_Num_Lock);

    other->type({super, shift, r});
    ASSERT_TRUE(pressesArrive(1));
    other->type({control, alt, space});
    ASSERT_TRUE(pressesArrive(2));

    // With Caps Lock on, then Num Lock too.
    other->type({caps});
    other->type({super, shift, r});
    ASSERT_TRUE(pressesArrive(3));
    other->type({numLock});
    other->type({control, alt, space});
    ASSERT_TRUE(pressesArrive(4));
    other->type({caps});
    other->type({numLock});
    EXPECT_EQ(pressed, (std::vector<std::uint32_t>{1, 2, 1, 2}));
}

TEST_F(X11GlobalHotKeysTest, OnlyTheExactCombinationFiresAndAHeldKeyFiresOnce) {
    const auto ref = registerOK(kR, kCommandShift, 1);
    registerOK(kP, kCommandShift, 2);
    const auto super = key(XK_Super_L), shift = key(XK_Shift_L), r = key(XK_r), p = key(XK_p);

    other->type({shift, r});                           // without ⌘
    other->type({super, key(XK_Control_L), shift, r}); // with ⌃ as well
    // Held down as a user may hold it: the server repeats the key meanwhile.
    other->repeatKeys(10, 10);
    other->fake(XCB_KEY_PRESS, super);
    other->fake(XCB_KEY_PRESS, shift);
    other->fake(XCB_KEY_PRESS, p);
    other->sync();
    std::this_thread::sleep_for(200ms);
    other->fake(XCB_KEY_RELEASE, p);
    other->type({shift, super}); // (presses them again, then lets go)
    other->repeatKeys(660, 40);
    // A press of the other combination marks the end of what came before.
    other->type({super, shift, r});
    ASSERT_TRUE(pressesArrive(2));
    main.runUntilIdle();
    EXPECT_EQ(pressed, (std::vector<std::uint32_t>{2, 1}));

    // Unregistered: the press goes to nobody. (The next registration waits for the server, so the
    // key is free before it is pressed.)
    hotKeys->unregisterHotKey(ref);
    registerOK(kSpace, kCommandShift, 3);
    other->type({super, shift, r});
    other->type({super, shift, p});
    ASSERT_TRUE(pressesArrive(3));
    main.runUntilIdle();
    EXPECT_EQ(pressed, (std::vector<std::uint32_t>{2, 1, 2}));
}

TEST_F(X11GlobalHotKeysTest, ACombinationAnotherApplicationHoldsIsTaken) {
    const auto r = key(XK_r);
    // Another application holds ⌘⇧R with Num Lock on only: it would still take those presses.
    ASSERT_EQ(other->grabKey(r, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_2), 0);
    auto taken = hotKeys->registerHotKey(kR, kCommandShift, {kSignature, 1});
    EXPECT_EQ(taken.status, HotKeyStatus::eventHotKeyExistsErr);
    EXPECT_FALSE(taken.ref);

    // None of our grabs of the other lock states was left behind.
    EXPECT_EQ(other->grabKey(r, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK), 0);
    other->ungrabKey(r, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK);

    // Once the other application lets go, the combination is ours.
    other->ungrabKey(r, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_2);
    registerOK(kR, kCommandShift, 1);
    // Our own second registration of it is refused the same way.
    EXPECT_EQ(hotKeys->registerHotKey(kR, kCommandShift, {kSignature, 2}).status,
              HotKeyStatus::eventHotKeyExistsErr);
    // The other application now cannot take it from us.
    EXPECT_EQ(other->grabKey(r, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT), XCB_ACCESS);

    // A key that has no X11 counterpart.
    EXPECT_EQ(hotKeys->registerHotKey(0x7F, kCommandShift, {kSignature, 3}).status,
              HotKeyStatus::eventHotKeyInvalidErr);
}

TEST(X11GlobalHotKeysWithoutServer, EveryRegistrationFailsOnceTheServerIsGone) {
    XServer server;
    ASSERT_TRUE(server.start());
    auto connection = X11Connection::open(server.display());
    ASSERT_TRUE(connection);
    ManualScheduler main;
    X11GlobalHotKeys hotKeys(connection, main);
    EXPECT_EQ(hotKeys.registerHotKey(kR, kCommandShift, {kSignature, 1}).status, HotKeyStatus::noErr);
    server.kill();
    // However soon the loss is noticed, no registration succeeds from then on.
    const auto registration = hotKeys.registerHotKey(kP, kCommandShift, {kSignature, 2});
    EXPECT_EQ(registration.status, HotKeyStatus::unimpErr);
    EXPECT_FALSE(registration.ref);
    EXPECT_EQ(hotKeys.registerHotKey(kSpace, kCommandShift, {kSignature, 3}).status, HotKeyStatus::unimpErr);
    hotKeys.unregisterHotKey(1);
}

} // namespace
} // namespace velnor
