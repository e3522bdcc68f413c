// Counting unclean launches of a freshly installed version, and putting the kept copy back: its
// signature checked, the swap, and what the next process and the server learn.

#include "Platform/Host/ManifestCodeSignatures.hpp"
#include "Services/Delivery/UpdateHealthSignalStore.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogs.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/SignedBundle.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TestSigner.hpp"
#include "Support/ManualScheduler.hpp"
#include "Updates/BundleSwapper.hpp"
#include "Updates/SecuritySignatureChecker.hpp"
#include "Updates/UpdateController.hpp"
#include "Updates/UpdateCrashLoopGuard.hpp"
#include "Updates/UpdateFileSystem.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using Decision = UpdateCrashLoopGuard::Decision;
using Outcome = UpdateCrashLoopRollback::Outcome;
using testing::TestSigner;

// Both keys come from the store's own constants, so the tests can write raw values, including
// malformed ones, at the very places the store reads.
const std::string trackedKey(UpdateCrashLoopGuardStore::trackedVersionKey);
const std::string countKey(UpdateCrashLoopGuardStore::unhealthyCountKey);

// Wraps text as bytes, the kind the tracked version is stored as. The same text passed straight to
// DefaultsValue would be a string, which the store rejects.
DefaultsValue data(std::string_view text) {
    return DefaultsValue(DefaultsValue::Data(text.begin(), text.end()));
}

// Gives the stored bytes back as text. A value of another kind becomes a marker that matches no
// expected JSON, so a comparison fails instead of reading through a null pointer.
std::string textOf(const DefaultsValue& value) {
    const auto* bytes = value.getIf<DefaultsValue::Data>();
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<not data>";
}

// The store works on the same in-memory defaults the tests hold, so a test can plant a raw value
// through one and read it through the other. The store is built from the defaults, so they must be
// declared first.
class CrashLoopStoreTest : public ::testing::Test {
protected:
    UserDefaults defaults{"crash-loop-tests", std::make_shared<InMemoryDefaultsStore>()};
    UpdateCrashLoopGuardStore store{defaults};
};

TEST(CrashLoopDecisionTest, TheSecondCountedCrashRollsBack) {
    // The threshold is 2: a count of 1 proceeds and 2 rolls back. The ends of the range are
    // covered as well: a negative count proceeds, and the largest 64-bit value still rolls back.
    const std::pair<std::int64_t, Decision> cases[] = {
        {-1, Decision::proceed}, {0, Decision::proceed},  {1, Decision::proceed},
        {2, Decision::rollBack}, {3, Decision::rollBack}, {INT64_MAX, Decision::rollBack},
    };
    for (const auto& [count, decision] : cases)
        EXPECT_EQ(UpdateCrashLoopGuard::decide(count), decision) << count;
}

TEST_F(CrashLoopStoreTest, TheTrackedVersionIsItsJsonAsData) {
    store.beginTracking({"1.4.0", 27});
    // Compared as parsed JSON, so the order of the two keys does not matter here.
    EXPECT_EQ(nlohmann::json::parse(textOf(*defaults.object(trackedKey))),
              (nlohmann::json{{"version", "1.4.0"}, {"build", 27}}));
    store.beginTracking({"1.5.0", std::nullopt});
    // Without a build the key is left out rather than written as null, which an exact text
    // comparison can show.
    EXPECT_EQ(textOf(*defaults.object(trackedKey)), R"({"version":"1.5.0"})");
    EXPECT_EQ(store.trackedVersion(), (AppVersionInfo{"1.5.0", std::nullopt}));

    struct Case {
        const char* label;
        std::optional<DefaultsValue> stored;
        std::optional<AppVersionInfo> tracked;
    };
    // Reading is strict about types but tolerant of extras. A null build counts as no build and an
    // unknown key is ignored, while a build of the wrong type discards the whole version instead
    // of just the build.
    const Case cases[] = {
        {"missing", std::nullopt, std::nullopt},
        {"with a build", data(R"({"version":"1.4.0","build":27})"), AppVersionInfo{"1.4.0", 27}},
        {"a null build", data(R"({"version":"1.4.0","build":null,"extra":1})"), AppVersionInfo{"1.4.0", {}}},
        {"not JSON", data("{\"version\":"), std::nullopt},
        {"a version of another type", data(R"({"version":14})"), std::nullopt},
        {"a build as text", data(R"({"version":"1.4.0","build":"27"})"), std::nullopt},
        {"no version", data(R"({"build":27})"), std::nullopt},
        {"JSON text, not data", DefaultsValue(R"({"version":"1.4.0"})"), std::nullopt},
        {"a dictionary", DefaultsValue(DefaultsDictionary{{"version", DefaultsValue("1.4.0")}}),
         std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.stored)
            defaults.set(trackedKey, *c.stored);
        else
            defaults.remove(trackedKey);
        EXPECT_EQ(store.trackedVersion(), c.tracked) << c.label;
    }
}

// The count is read from a stored integer and nothing is converted: the text "3", the
// floating-point 2.0 and true all read as 0.
TEST_F(CrashLoopStoreTest, ACountOfAnotherKindIsZero) {
    const std::pair<std::optional<DefaultsValue>, std::int64_t> cases[] = {
        {std::nullopt, 0},        {DefaultsValue(std::int64_t{3}), 3},
        {DefaultsValue("3"), 0},  {DefaultsValue(2.0), 0},
        {DefaultsValue(true), 0}, {data("2"), 0},
    };
    for (const auto& [stored, count] : cases) {
        if (stored)
            defaults.set(countKey, *stored);
        else
            defaults.remove(countKey);
        EXPECT_EQ(store.unhealthyCount(), count);
    }
    // A text count does not take a launch to the roll-back.
    store.beginTracking({"1.4.0", 27});
    // Parsed as a number, 5 would be past the threshold of 2. It reads as 0, and a launch after a
    // clean end adds nothing, so the decision is to proceed.
    defaults.set(countKey, DefaultsValue("5"));
    EXPECT_EQ(store.recordLaunch({"1.4.0", 27}, false, std::nullopt), Decision::proceed);
}

TEST_F(CrashLoopStoreTest, BeginningStartsTheCountAgainAndHealthyEndsTracking) {
    // A leftover count of 5 would roll the new version back at its first launch, so beginning to
    // track must overwrite it with 0.
    defaults.set(countKey, DefaultsValue(std::int64_t{5}));
    store.beginTracking({"1.6.0", 30});
    EXPECT_EQ(defaults.object(countKey), DefaultsValue(std::int64_t{0}));
    store.markHealthy();
    // Both keys are removed rather than zeroed, so a healthy version leaves no tracking state
    // behind.
    EXPECT_FALSE(defaults.object(trackedKey));
    EXPECT_FALSE(defaults.object(countKey));
}

TEST_F(CrashLoopStoreTest, OnlyUncleanEndsOfTheTrackedVersionCount) {
    const AppVersionInfo v1427{"1.4.0", 27};
    struct Case {
        const char* label;
        std::optional<AppVersionInfo> tracked;
        std::optional<std::int64_t> countBefore;
        bool crashed;
        // The version that was running when the last process ended, where known. A crash counts
        // when this, the tracked version and the current one are equal, build included.
        std::optional<AppVersionInfo> previous;
        AppVersionInfo current;
        Decision decision;
        // None: the key stays missing.
        std::optional<std::int64_t> countAfter;
    };
    // With 1 stored, a crash of the tracked 1.4.0 (27) makes 2 and rolls back. The decision
    // follows the stored count, so a clean end with 2 already there rolls back too. When another
    // version is tracked, even a count of 5 is ignored and left as it was.
    const Case cases[] = {
        {"the second unclean end", v1427, 1, true, v1427, v1427, Decision::rollBack, 2},
        {"the first unclean end", v1427, 0, true, v1427, v1427, Decision::proceed, 1},
        {"a missing count starts at 0", v1427, std::nullopt, true, v1427, v1427, Decision::proceed, 1},
        {"the version before the update crashed", v1427, 1, true, AppVersionInfo{"1.3.0", 20}, v1427,
         Decision::proceed, 1},
        {"the same version of another build crashed", v1427, 1, true, AppVersionInfo{"1.4.0", 26}, v1427,
         Decision::proceed, 1},
        {"a crash without a known version", v1427, 1, true, std::nullopt, v1427, Decision::proceed, 1},
        {"a clean end with the count reached", v1427, 2, false, std::nullopt, v1427, Decision::rollBack, 2},
        {"a clean end", v1427, 1, false, std::nullopt, v1427, Decision::proceed, 1},
        {"tracked without a build, running build 27", AppVersionInfo{"1.4.0", {}}, 1, true, v1427, v1427,
         Decision::proceed, 1},
        {"both without a build", AppVersionInfo{"1.4.0", {}}, 1, true, AppVersionInfo{"1.4.0", {}},
         AppVersionInfo{"1.4.0", {}}, Decision::rollBack, 2},
        {"another version is tracked", AppVersionInfo{"1.5.0", 30}, 5, true, v1427, v1427, Decision::proceed,
         5},
        {"nothing tracked", std::nullopt, std::nullopt, true, v1427, v1427, Decision::proceed, std::nullopt},
        {"1.4 is not 1.4.0", AppVersionInfo{"1.4", 27}, 1, true, AppVersionInfo{"1.4", 27}, v1427,
         Decision::proceed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears both keys, so that a case with nothing tracked does not inherit the state of the
        // case before it.
        store.markHealthy();
        if (c.tracked)
            store.beginTracking(*c.tracked);
        // Must follow beginTracking, which sets the count to 0 and would overwrite the value of
        // the case. Removing the key gives the missing count, a different start from a stored 0.
        if (c.countBefore)
            defaults.set(countKey, DefaultsValue(*c.countBefore));
        else
            defaults.remove(countKey);
        EXPECT_EQ(store.recordLaunch(c.current, c.crashed, c.previous), c.decision);
        // Looks at the raw key because unhealthyCount() reads a missing key as 0 and would hide
        // the difference.
        EXPECT_EQ(defaults.object(countKey),
                  c.countAfter ? std::optional(DefaultsValue(*c.countAfter)) : std::nullopt);
        EXPECT_EQ(store.trackedVersion(), c.tracked);
    }
}

// A version that crashes right after the launch check ends before the defaults' delayed save: the count
// must already be on disk, or the loop is never seen.
TEST(CrashLoopCountTest, ACountedLaunchIsStoredBeforeTheLaunchGoesOn) {
    TempHome home;
    // The store's delayed saves run on this scheduler, which the test never runs: the process "ends" first.
    ManualScheduler writer;
    fs::create_directories(home.path() / "defaults");
    fs::permissions(home.path() / "defaults", fs::perms::owner_all);
    // Every call builds a new file store over the same folder, standing in for a new process: what
    // it knows has to come from disk, not from memory shared with an earlier suite.
    const auto suite = [&] {
        return UserDefaults("com.velnor.app", std::make_shared<JsonFileDefaultsStore>(
                                                  home.path() / "defaults", writer, writer));
    };
    const AppVersionInfo crashing{"1.6.0", 8};
    UserDefaults running = suite();
    UpdateCrashLoopGuardStore(running).beginTracking(crashing);
    running.flush(); // the install's process ended normally
    for (std::int64_t launch = 1; launch <= 2; ++launch) {
        UserDefaults next = suite();
        UpdateCrashLoopGuardStore(next).recordLaunch(crashing, true, crashing);
        // Read through a third suite while `next` is still alive and its delayed save has not run.
        // Neither a flush nor a destructor can have helped, so recordLaunch itself must have
        // written the count: 1 after the first launch, 2 after the second.
        EXPECT_EQ(UpdateCrashLoopGuardStore(suite()).unhealthyCount(), launch);
    }
}

TEST_F(CrashLoopStoreTest, TheHealthyMarkWaitsSixtySecondsForTheSameVersion) {
    ManualScheduler scheduler;
    const AppVersionInfo running{"1.6.0", 30};
    struct Case {
        const char* label;
        std::optional<AppVersionInfo> tracked;
        // Tracked after the mark was scheduled, as an update installed meanwhile does.
        std::optional<AppVersionInfo> trackedMeanwhile;
        bool marked;
    };
    // The version is compared when the mark comes due, not when it is scheduled. In the second
    // case 1.6.0 matches at first, but 1.7.0 is tracked by the time the minute is over and must
    // keep its own tracking.
    const Case cases[] = {
        {"the running version", running, std::nullopt, true},
        {"replaced by an update meanwhile", running, AppVersionInfo{"1.7.0", 31}, false},
        {"another version", AppVersionInfo{"1.5.0", 29}, std::nullopt, false},
        {"nothing tracked", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        store.markHealthy();
        if (c.tracked)
            store.beginTracking(*c.tracked);
        scheduleUpdateHealthyMark(store, running, scheduler);
        if (c.trackedMeanwhile)
            store.beginTracking(*c.trackedMeanwhile);
        // What should be tracked until the mark fires: the later update if there was one,
        // otherwise the version the case began with.
        const auto expected = c.trackedMeanwhile ? c.trackedMeanwhile : c.tracked;
        // 59 seconds must change nothing and one more reaches the 60. The cases share a scheduler,
        // so going through the full minute also lets this case's mark come due before the next
        // case starts.
        scheduler.advance(std::chrono::seconds(59));
        EXPECT_EQ(store.trackedVersion(), expected);
        scheduler.advance(std::chrono::seconds(1));
        EXPECT_EQ(store.trackedVersion(), c.marked ? std::nullopt : expected);
        // beginTracking writes a count of 0, so the count key exists exactly as long as a version
        // is tracked, and goes with it when the mark applies.
        EXPECT_EQ(defaults.object(countKey).has_value(), !c.marked && expected.has_value());
    }
}

// A running 1.6.0 (13) in the user's Applications folder, with 1.5.0 (12) kept in the updates folder,
// all signed at test time; the check is the live policy over real seals.
class CrashLoopRollbackTest : public ::testing::Test {
protected:
    CrashLoopRollbackTest() {
        testing::makeSignedBundle(running, identifier, "1.6.0", "13", testing::signedBy(owner, identifier));
        store.beginTracking(current);
        // Set after beginTracking, which would reset it to 0. With 2 the fixture starts at the
        // point where a launch decides to roll back.
        defaults.set(countKey, DefaultsValue(std::int64_t{2}));
    }

    // Keeps 1.5.0 (12) as the previous copy, signed by `signer`.
    void keep(const TestSigner& signer) {
        testing::makeSignedBundle(paths.previousBundle(), identifier, "1.5.0", "12",
                                  testing::signedBy(signer, identifier));
        // The kept version is also recorded in a file of its own beside the bundle. The tests can
        // therefore damage this record and leave the signed bundle intact.
        put(paths.previousInfo(), R"({"version":"1.5.0","build":12})");
    }

    // Signatures and checker are built anew for each call, over the bundles as they are on disk at
    // that moment. Two signers are acceptable: the one that signed the running bundle, and the
    // pinned one, given by its SHA-1.
    Outcome perform() {
        ManifestCodeSignatures signatures(running);
        SecuritySignatureChecker checker(signatures, running, {pinned.sha1()}, {});
        const UpdateCrashLoopRollback rollback{swapper, checker, identifier, defaults,
                                               UpdateHealthSignalStore(defaults)};
        return rollback.perform(current, running);
    }

    // A missing bundle gives nullopt, so a lost app shows up as a failed comparison instead of an
    // exception from reading the file.
    std::optional<std::string> runningVersion() const {
        if (!fs::exists(running / "Contents" / "Info.json"))
            return std::nullopt;
        return jsonOf(running / "Contents" / "Info.json")["CFBundleShortVersionString"].get<std::string>();
    }

    // Nothing recorded, declined or cleared, and 1.6.0 still in place with 1.5.0 kept or not.
    void expectUntouched() {
        EXPECT_EQ(runningVersion(), "1.6.0");
        EXPECT_EQ(store.trackedVersion(), current);
        // The count has to stay at 2, so that a later launch reaches the roll-back decision again.
        EXPECT_EQ(store.unhealthyCount(), 2);
        EXPECT_TRUE(health.pending().isEmpty());
        EXPECT_EQ(health.peekJustInstalled(), std::nullopt);
        EXPECT_FALSE(defaults.object(std::string(UpdateDeclinedStore::key)));
    }

    CaptureLogs logs;
    TempHome home;
    const std::string identifier = "com.velnor.app";
    const AppVersionInfo current{"1.6.0", 13};
    // Members are initialised in order of declaration: the home folder comes before the paths
    // built from it, and the file system and paths before the swapper that uses them.
    const fs::path running = home.path() / "Applications" / "Velnor.app";
    const UpdatePaths paths = UpdatePaths::standard(home.folders(), true);
    bool failMoves = false;
    // The move reads failMoves through `this` at every call, so a test can make moves fail after
    // the swapper has been built. The error is thrown before anything is moved, which leaves the
    // disk as it was.
    LocalUpdateFileSystem files{[this](const fs::path& from, const fs::path& to) {
        if (failMoves)
            throw fileError(EIO, FileAction::other, to);
        moveNoReplace(from, to);
    }};
    BundleSwapper swapper{files, paths};
    // The owner signs the running app, the pinned signer is accepted by fingerprint, and the
    // stranger is neither, although its signatures are just as real.
    TestSigner owner = TestSigner::make("Velnor Owner");
    TestSigner pinned = TestSigner::make("Velnor Pinned");
    TestSigner stranger = TestSigner::make("Stranger");
    UserDefaults defaults{"crash-loop-rollback-tests", std::make_shared<InMemoryDefaultsStore>()};
    UpdateCrashLoopGuardStore store{defaults};
    // Shares the defaults with the separate signal store that perform() creates, so it sees what
    // the roll-back recorded.
    UpdateHealthSignalStore health{defaults};
};

TEST_F(CrashLoopRollbackTest, TheKeptCopyComesBackDeclinedAndUntracked) {
    for (const bool byPinned : {false, true}) {
        SCOPED_TRACE(byPinned ? "a pinned signer resets permissions" : "the same signer");
        // The constructor has set this up for the first round. The second needs it again because a
        // successful roll-back removes both keys.
        store.beginTracking(current);
        defaults.set(countKey, DefaultsValue(std::int64_t{2}));
        keep(byPinned ? pinned : owner);

        // The flag is true when the restored copy has another signer than the app it replaces,
        // which is the case for the pinned signer and not for the owner.
        EXPECT_EQ(perform(), Outcome::rolledBack({"1.5.0", 12}, byPinned));
        EXPECT_EQ(runningVersion(), "1.5.0");
        EXPECT_FALSE(fs::exists(paths.previousDir())) << "the kept copy is the running one now";
        EXPECT_EQ(swapper.keptPrevious(), std::nullopt);
        EXPECT_EQ(health.pending(), (UpdateHealthSignalStore::Pending{std::nullopt, "1.6.0 (13)"}));
        EXPECT_EQ(health.peekJustInstalled(),
                  (UpdateHealthSignalStore::JustInstalled{"1.5.0", byPinned, true}));
        // The version given up is stored as declined, in the "version (build)" form that the
        // pending signal also uses.
        EXPECT_EQ(defaults.stringForKey(std::string(UpdateDeclinedStore::key)), "1.6.0 (13)");
        EXPECT_FALSE(defaults.object(trackedKey));
        EXPECT_FALSE(defaults.object(countKey));

        // Back to 1.6.0 for the next round.
        fs::remove_all(running);
        defaults.remove(std::string(UpdateDeclinedStore::key));
        // The signals live in the shared defaults and would otherwise carry over, letting the
        // second round pass on what the first one recorded.
        health.clear(health.pending());
        health.clearJustInstalled();
        testing::makeSignedBundle(running, identifier, "1.6.0", "13", testing::signedBy(owner, identifier));
    }
}

TEST_F(CrashLoopRollbackTest, AStrangerOrADamagedCopyIsRefusedAndNothingMoves) {
    keep(stranger);
    const Outcome strange = perform();
    EXPECT_EQ(strange.kind, Outcome::Kind::refused);
    // The message names the signer by the first 12 characters of its SHA-1. Only the beginning is
    // compared, so the rest of the wording is left open.
    EXPECT_TRUE(strange.refusal.starts_with("Обновление подписано другим сертификатом (SHA-1 " +
                                            stranger.sha1().substr(0, 12)))
        << strange.refusal;
    expectUntouched();
    EXPECT_EQ(swapper.keptPrevious(), (AppVersionInfo{"1.5.0", 12}));

    // The stranger's copy is removed first, so that the next refusal can come only from the added
    // file and not from remains of the other bundle.
    fs::remove_all(paths.previousDir());
    keep(owner);
    // The signer is now the right one, but a file added after sealing is not covered by the seal,
    // so the check fails on the content rather than on the certificate.
    put(paths.previousBundle() / "Contents" / "Resources" / "added.txt", "after signing");
    EXPECT_EQ(perform(), Outcome::refused("Подпись обновления не прошла проверку: код -67054"));
    expectUntouched();
}

TEST_F(CrashLoopRollbackTest, NoKeptCopyOrAFailedSwapIsUnavailable) {
    // Nothing kept.
    EXPECT_EQ(perform(), Outcome::unavailable());
    expectUntouched();

    // A kept bundle whose version file does not read.
    keep(owner);
    // keep() wrote a valid record, and this replaces it with JSON that is cut off. The bundle and
    // its signature stay good, so the unreadable version alone makes the copy unavailable.
    put(paths.previousInfo(), "{\"version\":");
    EXPECT_EQ(perform(), Outcome::unavailable());
    expectUntouched();

    // The running bundle cannot be moved aside.
    put(paths.previousInfo(), R"({"version":"1.5.0","build":12})");
    // The record is whole again and the copy is signed by the owner, so the attempt gets as far as
    // the swap. The thrown EIO must come back as an outcome and not escape perform().
    failMoves = true;
    EXPECT_EQ(perform(), Outcome::unavailable());
    expectUntouched();
    EXPECT_EQ(swapper.keptPrevious(), (AppVersionInfo{"1.5.0", 12})) << "kept for the next launch";
}

} // namespace
} // namespace velnor
