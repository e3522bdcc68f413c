/*
 * Tests the Keychain side of token storage against a simulated Keychain, along with the in-memory
 * store, the text forms of results and errors, and the queue that token work runs on. Keychain
 * tests plant items or inject statuses for chosen operations, call the manager, and then check
 * both its answer and what the simulated Keychain holds. The queue tests use real threads: work is
 * handed to the installed token queue and the waiting coroutine continues on its own queue.
 */
#include "Platform/BundleInfo.hpp"
#include "Platform/Sim/SimulatedKeychain.hpp"
#include "Services/Tokens/InMemoryTokenStore.hpp"
#include "Services/Tokens/KeychainTokenStore.hpp"
#include "Services/Tokens/TokenIO.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"
#include "Support/SharedInstance.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using sim::SimulatedKeychain;
using Operation = SimulatedKeychain::Operation;

// Items are planted under this service and read through a manager built with it; the two must
// match or loads would find nothing.
constexpr std::string_view kService = "com.velnor.app.ostrine";
constexpr std::string_view kKey = "deviceToken";
// 19 bytes long, a number the text-form test at the end expects.
constexpr std::string_view kToken = "kc-Qz81vLm3Tn0Xw7Rb";
constexpr std::string_view kNewToken = "kc-Hd52pYe9Ua4Sk6Jc";

// Returns the KeychainError that f throws; other exceptions pass through. If nothing is thrown,
// the recorded failure fails the test even where encodingFailed is the expected value.
template <class F> KeychainError keychainErrorOf(F&& f) {
    try {
        f();
    } catch (const KeychainError& error) {
        return error;
    }
    ADD_FAILURE() << "no KeychainError thrown";
    return KeychainError::encodingFailed();
}

class KeychainManagerTest : public ::testing::Test {
protected:
    // Runs while the log member still exists, and holds for failure paths as well: an error may
    // name a status but not the token.
    void TearDown() override {
        EXPECT_FALSE(log.mentions(kToken));
        EXPECT_FALSE(log.mentions(kNewToken));
    }

    TempHome home;
    tokentest::LogCapture log{home.path() / "logs" / "velnor.log"};
    // Shared with the manager, so a test can change and count things below it. It has to be
    // declared before the manager that takes it.
    std::shared_ptr<SimulatedKeychain> keychain = std::make_shared<SimulatedKeychain>();
    KeychainManager store{std::string(kService), keychain};
};

TEST_F(KeychainManagerTest, SaveAddsOneItemAndThenReplacesItsData) {
    store.save(kKey, kToken);
    // Compared as raw bytes in the Keychain, so nothing is added to the token or wrapped around
    // it.
    EXPECT_EQ(keychain->item(kService, kKey), secData(kToken));
    EXPECT_EQ(store.load(kKey), KeychainLoadResult::found(std::string(kToken)));
    EXPECT_EQ(store.presence(kKey), KeychainPresence::present());

    store.save(kKey, kNewToken);
    // Still one: the second save updated the item instead of adding another.
    EXPECT_EQ(keychain->itemCount(), 1u);
    EXPECT_EQ(store.load(kKey), KeychainLoadResult::found(std::string(kNewToken)));

    // Another account is another item; another service does not see either.
    store.save("deviceToken:https://other.example", kToken);
    EXPECT_EQ(keychain->itemCount(), 2u);
    // Same Keychain and same account but another service, so service and account together identify
    // an item.
    KeychainManager otherService("com.velnor.app", keychain);
    EXPECT_EQ(otherService.load(kKey), KeychainLoadResult::notFound());
}

TEST_F(KeychainManagerTest, SaveAfterAConcurrentAddUpdatesTheItem) {
    keychain->setItem(kService, kKey, kToken);
    // The update misses the item, the add then finds it: the second update wins.
    keychain->injectStatus(Operation::update, errSecItemNotFound, 1);
    store.save(kKey, kNewToken);
    EXPECT_EQ(keychain->item(kService, kKey), secData(kNewToken));
    EXPECT_EQ(keychain->callCount(Operation::add), 1u);
    // One update for the injected miss and one after the add ran into the existing item. The
    // planted item does not count as an add.
    EXPECT_EQ(keychain->callCount(Operation::update), 2u);
}

TEST_F(KeychainManagerTest, LoadTurnsEveryAnswerIntoAResult) {
    EXPECT_EQ(store.load(kKey), KeychainLoadResult::notFound());
    EXPECT_EQ(store.presence(kKey), KeychainPresence::absent());

    keychain->setItem(kService, kKey, SecData{});
    // An item without data is nothing to load, yet presence reports it, as the question there is
    // whether the item exists.
    EXPECT_EQ(store.load(kKey), KeychainLoadResult::notFound());
    EXPECT_EQ(store.presence(kKey), KeychainPresence::present());

    // These bytes are not valid UTF-8, so they cannot be a token; load treats them like a missing
    // one instead of failing.
    keychain->setItem(kService, kKey, SecData{0xff, 0xfe});
    EXPECT_EQ(store.load(kKey), KeychainLoadResult::notFound());

    keychain->setItem(kService, kKey, kToken);
    // Set for two calls because load and presence each make one lookup.
    keychain->injectStatus(Operation::copyMatching, errSecAuthFailed, 2);
    EXPECT_EQ(store.load(kKey), KeychainLoadResult::unavailable(errSecAuthFailed));
    EXPECT_EQ(store.presence(kKey), KeychainPresence::unavailable(errSecAuthFailed));
}

TEST_F(KeychainManagerTest, PresenceOfALockedKeychainNeverPrompts) {
    keychain->setItem(kService, kKey, kToken);
    keychain->setLocked(true);

    // Presence gives up with a status instead of asking the user, so it can be called where no
    // prompt may appear.
    EXPECT_EQ(store.presence(kKey), KeychainPresence::unavailable(errSecInteractionNotAllowed));
    EXPECT_EQ(keychain->prompts(), 0);

    // The read itself may ask; here the user cancels.
    EXPECT_EQ(store.load(kKey), KeychainLoadResult::unavailable(errSecUserCanceled));
    EXPECT_EQ(keychain->prompts(), 1);
}

TEST_F(KeychainManagerTest, WriteFailuresThrowWithTheStatus) {
    keychain->setItem(kService, kKey, kToken);
    // The item exists, so save stops at the failed update and does not go on to an add.
    keychain->injectStatus(Operation::update, errSecAuthFailed, 1);
    KeychainError saveError = keychainErrorOf([&] { store.save(kKey, kNewToken); });
    EXPECT_EQ(saveError, KeychainError::saveFailed(errSecAuthFailed));
    EXPECT_EQ(saveError.description(), "Не удалось сохранить в связку ключей (код -25293)");
    // A failed save leaves the old token in place.
    EXPECT_EQ(keychain->item(kService, kKey), secData(kToken));

    // No item is named "fresh", so the update finds nothing and the failure comes from the add.
    keychain->injectStatus(Operation::add, errSecNotAvailable, 1);
    EXPECT_EQ(keychainErrorOf([&] { store.save("fresh", kNewToken); }),
              KeychainError::saveFailed(errSecNotAvailable));

    // Not valid UTF-8, so the error carries no Keychain status.
    EXPECT_EQ(keychainErrorOf([&] { store.save(kKey, "\xff"); }), KeychainError::encodingFailed());

    keychain->injectStatus(Operation::remove, errSecInteractionNotAllowed, 1);
    EXPECT_EQ(keychainErrorOf([&] { store.remove(kKey); }),
              KeychainError::deleteFailed(errSecInteractionNotAllowed));
    // Just the original item: the failed add created nothing and the failed removal took nothing
    // away.
    EXPECT_EQ(keychain->itemCount(), 1u);

    store.remove(kKey);
    store.remove(kKey); // a missing item is no failure
    EXPECT_EQ(keychain->itemCount(), 0u);
}

TEST(KeychainError, DescriptionsAndBridgedIdentity) {
    struct Case {
        KeychainError error;
        std::string text;
        std::int64_t code;
    };
    // The description shows the Keychain status, while the code numbers the kind of error:
    // saveFailed with -25299 has code 0.
    const Case cases[] = {
        {KeychainError::saveFailed(-25299), "Не удалось сохранить в связку ключей (код -25299)", 0},
        {KeychainError::loadFailed(-25308), "Не удалось прочитать из связки ключей (код -25308)", 1},
        {KeychainError::deleteFailed(5), "Не удалось удалить из связки ключей (код 5)", 2},
        {KeychainError::encodingFailed(), "Не удалось закодировать значение для связки ключей", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_EQ(c.error.domain(), "Velnor.KeychainError");
        EXPECT_EQ(c.error.code(), c.code);
    }
}

TEST(KeychainManager, DefaultServiceOfTheCustomerEdition) {
    // No bundle exists at this path, so the name cannot have been read from one.
    EXPECT_EQ(KeychainManager::defaultService(BundleInfo("/nonexistent/Velnor.app")),
              "com.velnor.app.ostrine");
}

TEST(InMemoryTokenStore, KeepsSeededAndSavedTokens) {
    InMemoryTokenStore store(InMemoryTokenStore::Items{{"seeded", "tok-seeded-1"}});
    EXPECT_EQ(store.load("seeded"), KeychainLoadResult::found("tok-seeded-1"));
    EXPECT_EQ(store.presence("missing"), KeychainPresence::absent());

    store.save("new", "tok-new-2");
    EXPECT_EQ(store.presence("new"), KeychainPresence::present());
    store.remove("seeded");
    // Removing a token that is already gone does nothing, as in the other stores.
    store.remove("seeded");
    EXPECT_EQ(store.load("seeded"), KeychainLoadResult::notFound());
    EXPECT_EQ(store.items(), (InMemoryTokenStore::Items{{"new", "tok-new-2"}}));
}

TEST(KeychainResults, TextFormsNeverShowTheToken) {
    // Gives the length in place of the token: 19 bytes for kToken.
    EXPECT_EQ(toString(KeychainLoadResult::found(std::string(kToken))), "found(<19 bytes>)");
    EXPECT_EQ(toString(KeychainLoadResult::unavailable(-25308)), "unavailable(-25308)");
    EXPECT_EQ(toString(KeychainLoadResult::notFound()), "notFound");
    EXPECT_EQ(toString(KeychainPresence::unavailable(1)), "unavailable(1)");
    // GoogleTest prints values through its own path when a comparison fails, so that path must
    // hide the token too.
    EXPECT_EQ(::testing::PrintToString(KeychainLoadResult::found(std::string(kToken))), "found(<19 bytes>)");
}

// A token queue as the application makes and installs it, for one test.
class TokenIOTest : public ::testing::Test {
protected:
    std::unique_ptr<SerialQueue> queue = TokenIO::makeQueue();
    // Declared after queue so that it is destroyed first; the installed reference must not outlive
    // the queue it points to.
    SharedInstance<SerialQueue, TokenIO>::Scope installed{*queue};
};

// Real threads: the work runs on the token queue and the caller goes on on its own queue.
TEST_F(TokenIOTest, RunsEachCallOnTheTokenQueueAndResumesTheCaller) {
    EXPECT_EQ(&TokenIO::queue(), queue.get());
    EXPECT_EQ(std::string(TokenIO::queue().label()), "com.velnor.token-io");
    EXPECT_EQ(TokenIO::queue().priority(), Priority::userInitiated);

    SerialQueue caller("com.velnor.tests.caller");
    InMemoryTokenStore store(InMemoryTokenStore::Items{{std::string(kKey), std::string(kToken)}});
    // The closure holds the captures that the coroutine uses after each suspension, so it needs a
    // name and must live until syncWait returns.
    auto task = [&]() -> Task<std::vector<bool>> {
        std::vector<bool> seen;
        KeychainLoadResult result = co_await TokenIO::run([&] {
            // Runs on the token queue while the coroutine is suspended, so the two do not touch
            // seen at the same time.
            seen.push_back(TokenIO::queue().isCurrent());
            return store.load(kKey);
        });
        seen.push_back(result == KeychainLoadResult::found(std::string(kToken)));
        seen.push_back(caller.isCurrent());

        // Here the exception is an ordinary return value: an exception_ptr handed back by the work
        // arrives as a result and is not rethrown.
        std::exception_ptr error = co_await TokenIO::run([&]() -> std::exception_ptr {
            try {
                throw KeychainError::saveFailed(errSecAuthFailed);
            } catch (...) {
                return std::current_exception();
            }
        });
        seen.push_back(error != nullptr);

        // A throwing work function reaches the caller as its exception.
        try {
            co_await TokenIO::run([] { throw KeychainError::deleteFailed(-1); });
            // Reached just when the exception got lost, and then spoils the expected list.
            seen.push_back(false);
        } catch (const KeychainError& e) {
            seen.push_back(e.kind() == KeychainError::Kind::deleteFailed && caller.isCurrent());
        }
        co_return seen;
    };
    // Five entries: on the token queue, right value, back on the caller, exception returned as a
    // value, exception thrown to the caller.
    EXPECT_EQ(syncWait(caller, task(), 30s), (std::vector<bool>{true, true, true, true, true}));
}

TEST_F(TokenIOTest, CallsRunOneAtATimeInSubmissionOrder) {
    SerialQueue caller("com.velnor.tests.caller");
    // A plain vector without a lock. That is sound as long as the steps run one at a time, which
    // is what this test checks.
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    // Makes the work for one call. n is copied because step has returned by the time the work
    // runs; the counters are taken by reference and must outlive it.
    auto step = [&](int n) {
        return [&, n] {
            // fetch_add returns the value before the increment: 0 for a step that is alone, 1 for
            // a second one that starts before the first has left.
            if (running.fetch_add(1) != 0)
                overlapped = true;
            // Gives other threads a chance to run in the middle of the step, which makes an
            // overlap more likely to show.
            std::this_thread::yield();
            order.push_back(n);
            running.fetch_sub(1);
            return n;
        };
    };
    std::vector<TaskHandle<int>> handles;
    // Spawned in order on one serial queue, so they reach the token queue in that order.
    for (int n = 0; n < 8; ++n)
        handles.push_back(spawn(caller, TokenIO::run(step(n))));
    // The results may be read after the last step has finished, so all handles are waited for
    // first.
    for (auto& handle : handles)
        ASSERT_TRUE(handle.waitFor(30s));
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

} // namespace
} // namespace velnor
