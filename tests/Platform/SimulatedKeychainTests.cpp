/*
 * Checks that the simulated keychain answers dictionary queries with the status codes of Apple's
 * Security framework. The helpers build a query in layers: class, service and account first, then
 * a return key, data or an authentication context on top. Tests either go through add, update,
 * remove and copyMatching, or prepare the state directly with setItem, setLocked and injectStatus,
 * and then compare statuses, stored data and the recorded calls.
 */
#include "Platform/Sim/SimulatedKeychain.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using sim::SimulatedKeychain;
using Operation = SimulatedKeychain::Operation;

SecDictionary itemQuery(std::string service, std::string account) {
    return SecDictionary{{std::string(kSecClass), std::string(kSecClassGenericPassword)},
                         {std::string(kSecAttrService), std::move(service)},
                         {std::string(kSecAttrAccount), std::move(account)}};
}

// Works on its own copy, so the dictionary passed as an lvalue stays as it was. An existing key is
// overwritten rather than kept, which lets a test swap the class of a finished query.
SecDictionary withEntry(SecDictionary dictionary, std::string_view key, SecValue value) {
    dictionary.insert_or_assign(std::string(key), std::move(value));
    return dictionary;
}

SecDictionary readQuery(std::string service, std::string account) {
    return withEntry(itemQuery(std::move(service), std::move(account)), kSecReturnData, true);
}

TEST(SimulatedKeychain, FindsItemsByClassServiceAndAccount) {
    SimulatedKeychain keychain;
    ASSERT_EQ(keychain.add(withEntry(itemQuery("svc", "alice"), kSecValueData, secData("one"))),
              errSecSuccess);
    ASSERT_EQ(keychain.add(withEntry(itemQuery("svc", "bob"), kSecValueData, secData("two"))), errSecSuccess);
    ASSERT_EQ(keychain.add(withEntry(itemQuery("other", "alice"), kSecValueData, secData("three"))),
              errSecSuccess);

    SecCopyResult alice = keychain.copyMatching(readQuery("svc", "alice"));
    ASSERT_EQ(alice.status, errSecSuccess);
    ASSERT_TRUE(alice.result);
    EXPECT_EQ(std::get<SecData>(*alice.result), secData("one"));

    EXPECT_EQ(keychain.copyMatching(readQuery("svc", "carol")).status, errSecItemNotFound);
    // Same service and account under another class: the class takes part in the match, so nothing
    // is found.
    SecDictionary internetClass = withEntry(readQuery("svc", "alice"), kSecClass, std::string("inet"));
    EXPECT_EQ(keychain.copyMatching(internetClass).status, errSecItemNotFound);
    // A query with no class is malformed, which is a different answer from finding nothing.
    SecDictionary noClass = readQuery("svc", "alice");
    noClass.erase(std::string(kSecClass));
    EXPECT_EQ(keychain.copyMatching(noClass).status, errSecParam);

    // Attributes, with the data when both are asked for.
    SecDictionary both = withEntry(readQuery("svc", "bob"), kSecReturnAttributes, true);
    // Asking for attributes changes the shape of the result: a dictionary with the data as one of
    // its entries, where the data alone would come back as plain SecData.
    SecCopyResult attributes = keychain.copyMatching(both);
    ASSERT_EQ(attributes.status, errSecSuccess);
    const auto& dictionary = std::get<SecDictionary>(*attributes.result);
    EXPECT_EQ(*secValue<std::string>(dictionary, kSecAttrAccount), "bob");
    EXPECT_EQ(*secValue<std::string>(dictionary, kSecAttrService), "svc");
    EXPECT_EQ(*secValue<SecData>(dictionary, kSecValueData), secData("two"));

    // Without a return key the status alone answers.
    EXPECT_FALSE(keychain.copyMatching(itemQuery("svc", "bob")).result);
}

TEST(SimulatedKeychain, AddUpdateAndDeleteAnswerThePlatformsStatuses) {
    SimulatedKeychain keychain;
    SecDictionary item = withEntry(itemQuery("svc", "alice"), kSecValueData, secData("one"));
    // Holds only the values to change; the item itself is picked by the query passed beside it.
    const SecDictionary newData{{std::string(kSecValueData), secData("two")}};

    EXPECT_EQ(keychain.update(itemQuery("svc", "alice"), newData), errSecItemNotFound);
    EXPECT_EQ(keychain.add(item), errSecSuccess);
    // The second add must not overwrite: changing stored data takes an update.
    EXPECT_EQ(keychain.add(item), errSecDuplicateItem);
    EXPECT_EQ(keychain.update(itemQuery("svc", "alice"), newData), errSecSuccess);
    EXPECT_EQ(keychain.item("svc", "alice"), secData("two"));
    EXPECT_EQ(keychain.itemCount(), 1u);

    EXPECT_EQ(keychain.remove(itemQuery("svc", "bob")), errSecItemNotFound);
    EXPECT_EQ(keychain.remove(itemQuery("svc", "alice")), errSecSuccess);
    EXPECT_EQ(keychain.itemCount(), 0u);
    EXPECT_EQ(keychain.remove(itemQuery("svc", "alice")), errSecItemNotFound);

    // Counts the update that found nothing as well as the one that succeeded; the failed one is
    // also the first call on record.
    EXPECT_EQ(keychain.callCount(Operation::update), 2u);
    EXPECT_EQ(keychain.calls().front(), (SimulatedKeychain::Call{Operation::update, "alice"}));
}

TEST(SimulatedKeychain, ALockedKeychainAsksTheUserUnlessInteractionIsForbidden) {
    SimulatedKeychain keychain;
    keychain.setItem("svc", "alice", "one");
    keychain.setLocked(true);

    // Has no return key, so it asks only whether the item could be read, and its context forbids
    // showing a prompt.
    SecDictionary probe = withEntry(itemQuery("svc", "alice"), kSecUseAuthenticationContext,
                                    LAContext{.interactionNotAllowed = true});
    EXPECT_EQ(keychain.copyMatching(probe).status, errSecInteractionNotAllowed);
    // The refusal came without bothering the user; the counter moves only with the two reads that
    // follow.
    EXPECT_EQ(keychain.prompts(), 0);

    // The user cancels the prompt (the default answer), then allows it.
    EXPECT_EQ(keychain.copyMatching(readQuery("svc", "alice")).status, errSecUserCanceled);
    // A cancelled prompt leaves the keychain locked, so the next read has to ask again.
    EXPECT_TRUE(keychain.isLocked());
    keychain.setPromptAnswer(errSecSuccess);
    EXPECT_EQ(keychain.copyMatching(readQuery("svc", "alice")).status, errSecSuccess);
    EXPECT_FALSE(keychain.isLocked());
    EXPECT_EQ(keychain.prompts(), 2);
    // The probe refused earlier now succeeds, because the allowed prompt unlocked the keychain
    // itself and not just that one read.
    EXPECT_EQ(keychain.copyMatching(probe).status, errSecSuccess);
}

TEST(SimulatedKeychain, InjectedStatusesReplaceTheOperation) {
    SimulatedKeychain keychain;
    keychain.setItem("svc", "alice", "one");

    keychain.injectStatus(Operation::remove, errSecAuthFailed, 1);
    EXPECT_EQ(keychain.remove(itemQuery("svc", "alice")), errSecAuthFailed);
    EXPECT_EQ(keychain.itemCount(), 1u); // nothing was deleted

    // Given without a count, the status holds for call after call until it is cleared, hence the
    // two identical reads.
    keychain.injectStatus(Operation::copyMatching, errSecNotAvailable);
    EXPECT_EQ(keychain.copyMatching(readQuery("svc", "alice")).status, errSecNotAvailable);
    EXPECT_EQ(keychain.copyMatching(readQuery("svc", "alice")).status, errSecNotAvailable);
    keychain.clearInjectedStatuses();
    EXPECT_EQ(keychain.copyMatching(readQuery("svc", "alice")).status, errSecSuccess);
    EXPECT_EQ(keychain.remove(itemQuery("svc", "alice")), errSecSuccess);
}

} // namespace
} // namespace velnor
