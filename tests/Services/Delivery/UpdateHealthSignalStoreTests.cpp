// The facts an install or roll-back leaves for the next process and the next poll.

#include "Services/Delivery/UpdateHealthSignalStore.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using Pending = UpdateHealthSignalStore::Pending;
using JustInstalled = UpdateHealthSignalStore::JustInstalled;

// The store sits on in-memory defaults, so a test can read or plant raw keys beside the store's
// own view of them. v140 carries a build number and v150 none, which is why their labels come out
// as "1.4.0 (57)" and "1.5.0 (?)".
class UpdateHealthSignalStoreTest : public ::testing::Test {
protected:
    UserDefaults defaults{"signal", std::make_shared<InMemoryDefaultsStore>()};
    // Built from the defaults above, so it has to be declared after them.
    UpdateHealthSignalStore store{defaults};
    const AppVersionInfo v140{"1.4.0", 57};
    const AppVersionInfo v150{"1.5.0", std::nullopt};
};

TEST_F(UpdateHealthSignalStoreTest, AnUpdateAndARollbackReplaceEachOthersServerFact) {
    store.recordRollback(v150, v140, false);
    EXPECT_EQ(store.pending(), (Pending{std::nullopt, "1.5.0 (?)"}));
    EXPECT_EQ(store.peekJustInstalled(), (JustInstalled{"1.4.0", false, true}));

    store.recordUpdate(v140, v150, true);
    // Recording the update also drops the rolled-back-from fact left by the call before; the two
    // facts never stand side by side here.
    EXPECT_EQ(store.pending(), (Pending{"1.4.0 (57)", std::nullopt}));
    EXPECT_EQ(store.peekJustInstalled(), (JustInstalled{"1.5.0", true, false}));
    EXPECT_EQ(store.peekJustInstalled(), store.peekJustInstalled()) << "peeking keeps the facts";
    // An update stores false under this key instead of removing it, so a true left by an earlier
    // roll-back cannot survive.
    EXPECT_EQ(defaults.object("updateSignal.justInstalledIsRollback"), DefaultsValue(false));

    store.recordRollback(v150, v140, false);
    EXPECT_EQ(store.pending(), (Pending{std::nullopt, "1.5.0 (?)"}));

    store.clearJustInstalled();
    EXPECT_EQ(store.peekJustInstalled(), std::nullopt);
    EXPECT_FALSE(defaults.object("updateSignal.permissionsReset"));
    EXPECT_EQ(store.pending(), (Pending{std::nullopt, "1.5.0 (?)"})) << "the server's facts stay";
}

TEST_F(UpdateHealthSignalStoreTest, ARollbackWithoutATargetLeavesNoBannerButThePermissionsFlag) {
    store.recordUpdate(v140, v150, false);
    // The update just before left 1.5.0 as the installed version. A roll-back with no known target
    // must erase that, or the next start would announce the version that was just left.
    store.recordRollback(v150, std::nullopt, true);
    EXPECT_EQ(store.peekJustInstalled(), std::nullopt);
    EXPECT_FALSE(defaults.object("updateSignal.justInstalledIsRollback"));
    EXPECT_EQ(defaults.object("updateSignal.permissionsReset"), DefaultsValue(true));
    EXPECT_EQ(store.pending(), (Pending{std::nullopt, "1.5.0 (?)"}));
}

TEST_F(UpdateHealthSignalStoreTest, ClearRemovesOnlyWhatIsStillAsSent) {
    store.recordUpdate(v140, v150, false);
    // Stands for what a poll has sent to the server; clear() compares against it later.
    const Pending sent = store.pending();

    store.clear(Pending{});
    EXPECT_EQ(store.pending(), sent) << "nothing sent, nothing removed";

    // A newer update recorded while the poll was under way.
    store.recordUpdate(v150, AppVersionInfo{"1.6.0", 70}, false);
    // The stored fact is now "1.5.0 (?)" while "1.4.0 (57)" was sent, so they differ and the newer
    // one waits for the next poll.
    store.clear(sent);
    EXPECT_EQ(store.pending(), (Pending{"1.5.0 (?)", std::nullopt}));

    store.clear(store.pending());
    EXPECT_TRUE(store.pending().isEmpty());
}

TEST_F(UpdateHealthSignalStoreTest, ValuesOfAnotherKindReadAsAbsentOrFalse) {
    // A number or a flag under a text key is not turned into text; the fact counts as absent.
    defaults.set("updateSignal.updatedFrom", DefaultsValue(std::int64_t{140}));
    defaults.set("updateSignal.rolledBackFrom", DefaultsValue(true));
    defaults.set("updateSignal.justInstalled", DefaultsValue(1.5));
    EXPECT_TRUE(store.pending().isEmpty());
    EXPECT_EQ(store.peekJustInstalled(), std::nullopt);

    defaults.set("updateSignal.justInstalled", DefaultsValue("1.5.0"));
    // Neither the integer 1 nor the text "true" passes for a boolean. Both flags fall back to
    // false, and the valid version is still reported.
    defaults.set("updateSignal.permissionsReset", DefaultsValue(std::int64_t{1}));
    defaults.set("updateSignal.justInstalledIsRollback", DefaultsValue("true"));
    EXPECT_EQ(store.peekJustInstalled(), (JustInstalled{"1.5.0", false, false}));
}

} // namespace
} // namespace velnor
