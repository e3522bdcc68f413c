// The update policy, row by row of its status and roll-back tables.

#include "Updates/RolloutBucket.hpp"
#include "Updates/UpdatePolicy.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using Reason = UpdateStatus::ManualReason;

// Lower case, while the feeds below carry 64 capital C's: the expected offers and roll-back
// options therefore also check that the digest is normalised.
const std::string digest(64, 'c');
// A device whose rollout bucket is 45. The percentages 30 and 46 in the status rows are chosen
// around that number, so another id would change their outcome.
const std::string inBucket45 = "device-1";

// Dereferences the parse result unchecked, so pass only addresses that parse.
Url url(std::string_view text) {
    return *Url::parse(text);
}

// A managed feed with everything in place for an automatic update to 1.5.0 build 60.
UpdateFeed managedFeed() {
    UpdateFeed feed;
    feed.latest = "1.5.0";
    feed.build = 60;
    feed.min = "1.4.0";
    // The blank and the line break around the address must be gone in the offer, whereas the notes
    // below are expected there with theirs intact.
    feed.url = " https://updates.example.org/v.zip\n";
    feed.notes = "  Быстрее.\n";
    feed.sha256 = std::string(64, 'C');
    feed.rollout = UpdateFeed::Rollout{"1.5.0", 100};
    feed.source = "db";
    return feed;
}

// The arguments of one assessment, preset so that 1.4.2 build 57 is offered 1.5.0 as an optional
// update. A row changes only what it is about, and its result can then be put down to that change.
struct Inputs {
    UpdateFeed feed = managedFeed();
    AppVersionInfo current{"1.4.2", 57};
    std::string deviceID = inBucket45;
    std::optional<Url> server = url("https://updates.example.org");
    std::optional<AppVersionInfo> keptPrevious;
    // With a server fixed by the build, downloads are accepted only from the origin of `server`,
    // which is why the preset feed address shares it.
    bool customServerBuild = true;

    UpdateAssessment assess() const {
        return UpdatePolicy::assess(feed, current, deviceID, server, keptPrevious, customServerBuild);
    }
};

const AppVersionInfo latest{"1.5.0", 60};

UpdateOffer offer(bool mandatory) {
    return {latest, url("https://updates.example.org/v.zip"), digest, "  Быстрее.\n", mandatory};
}

TEST(UpdatePolicyTest, StatusRows) {
    // Checked first and fatally, because the rollout rows mean nothing if the bucket is not 45.
    ASSERT_EQ(RolloutBucket::bucket(inBucket45), 45);
    struct Case {
        const char* name;
        std::function<void(Inputs&)> change;
        UpdateStatus status;
    };
    // Several rows set two conditions against each other to fix which one wins. Versions compare
    // by number, not text: blocking "1.5" also blocks 1.5.0.
    const Case cases[] = {
        {"everything in place", [](Inputs&) {}, UpdateStatus::available(offer(false))},
        {"same version and build", [](Inputs& in) { in.current = latest; }, UpdateStatus::upToDate()},
        {"same version, running without a build",
         [](Inputs& in) {
             // With no running build to compare, an equal version counts as current; the next row
             // has build 59 against 60 and gets the offer.
             in.current = {"1.5.0", std::nullopt};
         },
         UpdateStatus::upToDate()},
        {"same version, older build",
         [](Inputs& in) {
             in.current = {"1.5.0", 59};
         },
         UpdateStatus::available(offer(false))},
        {"running a newer version",
         [](Inputs& in) {
             in.current = {"1.6", std::nullopt};
         },
         UpdateStatus::upToDate()},
        {"latest is blocked", [](Inputs& in) { in.feed.blocked = {"1.5"}; }, UpdateStatus::upToDate()},
        {"not managed", [](Inputs& in) { in.feed.source.reset(); },
         UpdateStatus::manualOnly(latest, Reason::noHash)},
        {"another source", [](Inputs& in) { in.feed.source = "file"; },
         UpdateStatus::manualOnly(latest, Reason::noHash)},
        {"no rollout", [](Inputs& in) { in.feed.rollout.reset(); },
         UpdateStatus::manualOnly(latest, Reason::noHash)},
        {"paused although mandatory",
         [](Inputs& in) {
             // Version 1.3.0 is below the minimum 1.4.0 and would be a mandatory update, but a
             // percentage of 0 stops that too.
             in.feed.rollout->percent = 0;
             in.current = {"1.3.0", 1};
         },
         UpdateStatus::paused(latest)},
        {"negative percent", [](Inputs& in) { in.feed.rollout->percent = -3; }, UpdateStatus::paused(latest)},
        {"outside the rollout", [](Inputs& in) { in.feed.rollout->percent = 30; },
         UpdateStatus::notInRollout(latest)},
        {"at the minimum, outside the rollout",
         [](Inputs& in) {
             // A version equal to the minimum is not below it, so the rollout still decides:
             // bucket 45 is not under 30.
             in.feed.rollout->percent = 30;
             in.current = {"1.4.0", 1};
         },
         UpdateStatus::notInRollout(latest)},
        {"below the minimum skips the rollout",
         [](Inputs& in) {
             // The same 30 percent, but 1.3.9 is below 1.4.0: the update becomes mandatory and the
             // bucket is not consulted. With 46 percent in the next row, bucket 45 is just inside.
             in.feed.rollout->percent = 30;
             in.current = {"1.3.9", 1};
         },
         UpdateStatus::available(offer(true))},
        {"inside the rollout", [](Inputs& in) { in.feed.rollout->percent = 46; },
         UpdateStatus::available(offer(false))},
        {"default minimum",
         [](Inputs& in) {
             // Nothing is below 0.0.0, so even 0.0.1 gets an ordinary offer, not a mandatory one.
             in.feed.min = "0.0.0";
             in.current = {"0.0.1", std::nullopt};
         },
         UpdateStatus::available(offer(false))},
        {"empty address", [](Inputs& in) { in.feed.url = ""; },
         UpdateStatus::manualOnly(latest, Reason::noDownload)},
        {"address on another origin", [](Inputs& in) { in.feed.url = "https://cdn.other.net/v.zip"; },
         UpdateStatus::manualOnly(latest, Reason::noDownload)},
        {"no server address", [](Inputs& in) { in.server.reset(); },
         UpdateStatus::manualOnly(latest, Reason::noDownload)},
        {"digest of 63 digits", [](Inputs& in) { in.feed.sha256 = std::string(63, 'c'); },
         UpdateStatus::manualOnly(latest, Reason::noHash)},
        {"no digest", [](Inputs& in) { in.feed.sha256.reset(); },
         UpdateStatus::manualOnly(latest, Reason::noHash)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so no change leaks into the next.
        Inputs in;
        c.change(in);
        EXPECT_EQ(in.assess().status, c.status);
    }

    // Another CDN is fine where the server is not fixed by the build.
    Inputs ordinary;
    ordinary.customServerBuild = false;
    ordinary.feed.url = "https://cdn.other.net/v.zip";
    EXPECT_EQ(ordinary.assess().status.offer()->url, url("https://cdn.other.net/v.zip"));
}

TEST(UpdatePolicyTest, OnlyAManagedFeedBlocksTheRunningVersion) {
    Inputs in;
    // Matches the running 1.4.2 because a trailing zero does not alter the version number. The
    // steps below build on the same inputs, so the list is still there when the source is removed
    // and is then ignored.
    in.feed.blocked = {"1.4.2.0"};
    EXPECT_TRUE(in.assess().currentBlocked);
    in.current.build = std::nullopt;
    EXPECT_TRUE(in.assess().currentBlocked) << "builds play no part";
    in.feed.source.reset();
    EXPECT_FALSE(in.assess().currentBlocked);
}

TEST(UpdatePolicyTest, RollbackRows) {
    // The kept copy and the remote target have different versions, so the resulting option shows
    // which of them was chosen.
    const AppVersionInfo kept{"1.4.1", 50};
    const AppVersionInfo target{"1.4.0", 40};
    const auto remote = RollbackOption::remote(target, url("https://updates.example.org/old.zip"), digest);
    // The running 1.4.2 is blocked on the managed feed, which names 1.4.0 as the way back.
    const auto blocked = [](Inputs& in) {
        // Assigns the whole list and the whole target. Rows must therefore call this before their
        // own changes: an earlier push_back would be lost, and `rollback->` needs a target to be
        // present.
        in.feed.blocked = {"1.4.2"};
        in.feed.rollback = UpdateFeed::RollbackTarget{"1.4.0", 40, "https://updates.example.org/old.zip",
                                                      std::string(64, 'C')};
    };
    struct Case {
        const char* name;
        std::function<void(Inputs&)> change;
        RollbackOption option;
    };
    const Case cases[] = {
        {"nothing kept, nothing blocked", [](Inputs&) {}, RollbackOption::none()},
        {"kept copy, nothing blocked", [&](Inputs& in) { in.keptPrevious = kept; },
         RollbackOption::local(kept)},
        {"kept copy on a feed that is not managed",
         [&](Inputs& in) {
             // Without a managed source the blocked list has no effect, so the kept 1.4.1 stays
             // available although it is listed.
             in.feed.source.reset();
             in.feed.blocked = {"1.4.1"};
             in.keptPrevious = kept;
         },
         RollbackOption::local(kept)},
        {"kept copy equal to the running one", [](Inputs& in) { in.keptPrevious = in.current; },
         RollbackOption::none()},
        {"kept copy with the running version's number in another text",
         [](Inputs& in) {
             in.keptPrevious = AppVersionInfo{"1.4.2.0", 57};
         },
         RollbackOption::local({"1.4.2.0", 57})},
        {"kept copy wins over the remote target",
         [&](Inputs& in) {
             // Both ways back are open here, and the copy already on disk is preferred.
             blocked(in);
             in.keptPrevious = kept;
         },
         RollbackOption::local(kept)},
        {"blocked kept copy, running not blocked",
         [&](Inputs& in) {
             in.feed.blocked = {"1.4.1"};
             in.keptPrevious = kept;
         },
         RollbackOption::none()},
        {"blocked kept copy, running blocked too",
         [&](Inputs& in) {
             blocked(in);
             // Blocking the kept copy as well leaves the remote target, which is offered because
             // the running version is blocked.
             in.feed.blocked.push_back("1.4.1");
             in.keptPrevious = kept;
         },
         remote},
        {"running blocked", blocked, remote},
        {"running blocked on a feed that is not managed",
         [&](Inputs& in) {
             blocked(in);
             in.feed.source.reset();
         },
         RollbackOption::none()},
        {"running blocked, no target",
         [&](Inputs& in) {
             blocked(in);
             in.feed.rollback.reset();
         },
         RollbackOption::none()},
        {"target is the running version written differently",
         [&](Inputs& in) {
             blocked(in);
             in.current = {"1.4.2.0", std::nullopt};
             in.feed.rollback->version = "1.4.2";
             in.feed.rollback->build.reset();
         },
         RollbackOption::none()},
        {"target with the running text and another build",
         [&](Inputs& in) {
             blocked(in);
             in.feed.rollback->version = "1.4.2";
             // Build 58 against the running 57 does not make 1.4.2 a way back: the block names the
             // version, whatever its build.
             in.feed.rollback->build = 58;
         },
         RollbackOption::none()},
        {"target blocked",
         [&](Inputs& in) {
             blocked(in);
             // "1.4" equals the target's 1.4.0 by number, so the target is blocked along with the
             // running version.
             in.feed.blocked.push_back("1.4");
         },
         RollbackOption::none()},
        {"target address not allowed",
         [&](Inputs& in) {
             blocked(in);
             // The target's address obeys the same origin rule as the update's own.
             in.feed.rollback->url = "https://cdn.other.net/old.zip";
         },
         RollbackOption::none()},
        {"target without an address",
         [&](Inputs& in) {
             blocked(in);
             in.feed.rollback->url.reset();
         },
         RollbackOption::none()},
        {"target digest not acceptable",
         [&](Inputs& in) {
             blocked(in);
             // The target's digest must be well formed as well; without a usable one there is no
             // roll-back, even from a blocked version.
             in.feed.rollback->sha256 = "xyz";
         },
         RollbackOption::none()},
        {"target without a build",
         [&](Inputs& in) {
             blocked(in);
             // A missing build does not rule the target out; the option simply carries none.
             in.feed.rollback->build.reset();
         },
         RollbackOption::remote({"1.4.0", std::nullopt}, url("https://updates.example.org/old.zip"), digest)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in;
        c.change(in);
        // Only the roll-back half is compared; the update status of these inputs is left to
        // StatusRows.
        EXPECT_EQ(in.assess().rollback, c.option);
    }
}

} // namespace
} // namespace velnor
