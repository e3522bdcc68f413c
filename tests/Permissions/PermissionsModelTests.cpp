#include "Permissions/AppSignature.hpp"
#include "Permissions/AppSignatureStore.hpp"
#include "Permissions/PermissionReading.hpp"
#include "Permissions/PermissionsModel.hpp"
#include "Permissions/PermissionsSummary.hpp"
#include "Support/Async.hpp"
#include "Support/ManualScheduler.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using Status = PermissionStatus;

// Each read waits until the test answers it.
class HeldPermissions final : public PermissionReading {
public:
    Task<PermissionsSnapshot> read() override {
        co_return co_await Promise<PermissionsSnapshot>::await(
            [this](Promise<PermissionsSnapshot> answer) { waiting.push_back(answer); });
    }
    void answer(const PermissionsSnapshot& snapshot) {
        auto next = waiting.front();
        waiting.erase(waiting.begin());
        next.resolve(snapshot);
    }
    std::vector<Promise<PermissionsSnapshot>> waiting;
};

class PermissionsModelTest : public ::testing::Test {
protected:
    ManualScheduler scheduler;
    HeldPermissions reader;
    UserDefaults defaults{"permissions-model-tests", std::make_shared<InMemoryDefaultsStore>()};
    PermissionsModel model{{.mainQueue = scheduler, .reader = reader, .defaults = defaults}};
};

TEST_F(PermissionsModelTest, AReadAskedForWhileOneRunsIsDoneOnceAfterIt) {
    model.refresh();
    scheduler.runUntilIdle();
    ASSERT_EQ(reader.waiting.size(), 1u);
    model.refresh();
    auto second = spawn(scheduler, model.refreshNow());
    auto third = spawn(scheduler, model.refreshNow());
    scheduler.runUntilIdle();
    EXPECT_TRUE(second.isDone() && third.isDone()) << "they do not wait for the running read";
    EXPECT_EQ(reader.waiting.size(), 1u);
    EXPECT_TRUE(model.missingRequired().empty()) << "nothing counts as missing before the first reading";

    auto denied = PermissionsSnapshot::all(Status::granted);
    denied.microphone = Status::denied;
    reader.answer(denied);
    scheduler.runUntilIdle();
    ASSERT_EQ(reader.waiting.size(), 1u) << "one more read for all the requests meanwhile";
    EXPECT_TRUE(model.hasRead().get());
    EXPECT_EQ(model.missingRequired(), std::vector<PermissionKind>{PermissionKind::microphone});
    reader.answer(PermissionsSnapshot::all(Status::granted));
    scheduler.runUntilIdle();
    EXPECT_TRUE(reader.waiting.empty());
    EXPECT_FALSE(model.isReading());
}

TEST_F(PermissionsModelTest, AGrantLostLaterIsRememberedAcrossModels) {
    model.apply(PermissionsSnapshot::all(Status::granted));
    PermissionsModel later{
        {.mainQueue = scheduler, .reader = reader, .defaults = defaults, .dictationEnabled = true}};
    auto reading = PermissionsSnapshot::all(Status::granted);
    reading.accessibility = Status::denied;
    later.apply(reading);
    EXPECT_EQ(later.lostGrants(), std::vector<PermissionKind>{PermissionKind::accessibility});
    EXPECT_EQ(later.missingRequired(), std::vector<PermissionKind>{PermissionKind::accessibility})
        << "required while dictation is on";
    later.dictationEnabled().set(false);
    EXPECT_TRUE(later.missingRequired().empty());
}

TEST(AppSignatureStoreTest, ADamagedOrMissingRecordReadsAsNoneAndIsReplacedBySave) {
    UserDefaults defaults("signature-store-tests", std::make_shared<InMemoryDefaultsStore>());
    AppSignatureStore store(defaults);
    EXPECT_EQ(store.load(), std::nullopt);
    for (const std::string damaged : {"{\"requirement\":\"r\"", "{\"requirement\":\"r\"}", "[1,2]", "\xff"}) {
        defaults.set(std::string(AppSignatureStore::key),
                     DefaultsValue::Data(damaged.begin(), damaged.end()));
        EXPECT_EQ(store.load(), std::nullopt) << damaged;
    }
    defaults.set(std::string(AppSignatureStore::key), std::string("not data"));
    EXPECT_EQ(store.load(), std::nullopt);

    const AppSignature adHoc{std::nullopt, std::nullopt, "cd-1", "2.0 (20)"};
    store.save(adHoc);
    EXPECT_EQ(store.load(), adHoc);
}

TEST(AppSignatureChangeTest, ComparesByRequirementElseCodeHashElseVersion) {
    const AppSignature signedV1{"req-A", "AA", "cd-1", "1.0"};
    struct Case {
        std::optional<AppSignature> previous;
        AppSignature current;
        bool changed;
    };
    const Case cases[] = {
        {std::nullopt, signedV1, false},
        {signedV1, AppSignature{"req-A", "BB", "cd-2", "2.0"}, false},
        {signedV1, AppSignature{"req-B", "AA", "cd-1", "1.0"}, true},
        {AppSignature{std::nullopt, std::nullopt, "cd-1", "1.0"},
         AppSignature{std::nullopt, std::nullopt, "cd-2", "1.0"}, true},
        {AppSignature{std::nullopt, std::nullopt, std::nullopt, "1.0"},
         AppSignature{std::nullopt, std::nullopt, std::nullopt, "1.0"}, false},
        {AppSignature{std::nullopt, std::nullopt, std::nullopt, "1.0"},
         AppSignature{std::nullopt, std::nullopt, std::nullopt, "1.1"}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppSignatureChange::isChanged(c.previous, c.current), c.changed) << c.current.identity();
}

TEST(PermissionsSummaryTest, TitlesTheMissingCount) {
    EXPECT_EQ(PermissionsSummary::menuTitle(0), std::nullopt);
    EXPECT_EQ(PermissionsSummary::menuTitle(2),
              std::optional<std::string>("⚠️ Разрешения: не выдано 2"));
}

} // namespace
} // namespace velnor
