/*
 * Runs the keychain backend that speaks to a Secret Service keyring over D-Bus, and the token
 * stores built on top of it, against a private bus and keyring. Item calls go in as attribute
 * dictionaries and come back as keychain statuses; KeychainManager turns these into results or
 * KeychainError, and the combined store puts a token file in front of the keyring. The tests
 * follow a token through that chain while the keyring is healthy, locked, stopped, missing or
 * answering nonsense. What matters throughout is that a keyring out of reach is reported as
 * unavailable and not as absent, and that tokens in the file stay readable.
 */
#include "Platform/Fixtures/PrivateBus.hpp"
#include "Platform/Fixtures/PrivateKeyring.hpp"
#include "Platform/Host/SecretServiceKeychain.hpp"
#include "Services/Tokens/DeviceTokenStores.hpp"
#include "Services/Tokens/FileDeviceTokenStore.hpp"
#include "Services/Tokens/KeychainTokenStore.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace velnor {
namespace {

const std::string kService = "com.velnor.app.ostrine";
const std::string kKey = "deviceToken";

// The attributes that identify one item: class, service and account. It carries no value and asks
// for none, so the tests add either with with().
SecDictionary item(const std::string& account) {
    return SecDictionary{{std::string(kSecClass), std::string(kSecClassGenericPassword)},
                         {std::string(kSecAttrService), kService},
                         {std::string(kSecAttrAccount), account}};
}

// Takes the dictionary by value and returns the changed copy, so a shared query such as readData
// stays as it was. A key already present is replaced.
SecDictionary with(SecDictionary dictionary, std::string_view key, SecValue value) {
    dictionary.insert_or_assign(std::string(key), std::move(value));
    return dictionary;
}

class SecretServiceKeychainTest : public ::testing::Test {
protected:
    // A failed connection is recorded with its reason but still returned as null, because EXPECT
    // does not stop the test.
    std::shared_ptr<SecretServiceKeychain> connect() {
        std::string why;
        auto backend = SecretServiceKeychain::connect(keyring.address(), &why);
        EXPECT_NE(backend, nullptr) << why;
        return backend;
    }
    // The token stores the application builds, over this keyring and a data folder of the test.
    std::shared_ptr<DeviceTokenStoring> stores(std::shared_ptr<SecItemBackend> backend) {
        return DeviceTokenStores::make(true, home.path() / "data",
                                       std::make_shared<KeychainManager>(kService, std::move(backend)),
                                       clock);
    }
    // Where the combined store keeps the token for kKey; the name comes from the store itself so
    // that the test does not repeat its naming rule.
    std::filesystem::path tokenFile() const {
        return home.path() / "data" / FileDeviceTokenStore::fileName(kKey);
    }

    // Order matters: the keyring lives inside home and is declared after it, so it is destroyed
    // before the folder goes. Likewise installedLog refers to systemLog and has to end first.
    TempHome home;
    CaptureLogSink systemLog;
    ScopedDefaultLogSink installedLog{systemLog};
    ManualScheduler clock;
    PrivateKeyring keyring{home.path() / "keyring"};
};

TEST_F(SecretServiceKeychainTest, ItemCallsAnswerWithTheFrameworksStatuses) {
    auto keychain = connect();
    ASSERT_NE(keychain, nullptr);
    // Asks for the bytes alone, so a match yields SecData. Adding kSecReturnAttributes further
    // down changes the result to a dictionary that holds the bytes under kSecValueData.
    auto readData = with(item("a"), kSecReturnData, true);
    EXPECT_EQ(keychain->copyMatching(readData).status, errSecItemNotFound);
    // Update does not create a missing item; only add does.
    EXPECT_EQ(keychain->update(item("a"), {{std::string(kSecValueData), secData("x")}}), errSecItemNotFound);
    EXPECT_EQ(keychain->remove(item("a")), errSecItemNotFound);

    EXPECT_EQ(keychain->add(with(item("a"), kSecValueData, secData("first"))), errSecSuccess);
    // The duplicate is refused without touching the stored value, as the read below still gives
    // "first".
    EXPECT_EQ(keychain->add(with(item("a"), kSecValueData, secData("again"))), errSecDuplicateItem);
    auto read = keychain->copyMatching(readData);
    ASSERT_EQ(read.status, errSecSuccess);
    EXPECT_EQ(std::get<SecData>(*read.result), secData("first"));
    // Another program finds the item under the same attributes.
    EXPECT_EQ(keyring.secretTool({"lookup", "service", kService, "account", "a"}), "first");

    EXPECT_EQ(keychain->update(item("a"), {{std::string(kSecValueData), secData("second")}}), errSecSuccess);
    auto attributes = keychain->copyMatching(with(readData, kSecReturnAttributes, true));
    ASSERT_EQ(attributes.status, errSecSuccess);
    const auto& found = std::get<SecDictionary>(*attributes.result);
    EXPECT_EQ(*secValue<std::string>(found, kSecAttrService), kService);
    EXPECT_EQ(*secValue<std::string>(found, kSecAttrAccount), "a");
    EXPECT_EQ(*secValue<SecData>(found, kSecValueData), secData("second"));

    // Bytes that are no text come back as they went in.
    const SecData binary{0xff, 0x00, 0xfe};
    // The zero in the middle would cut a C string short and 0xff is not valid UTF-8, so this
    // passes only if the value travels as counted bytes.
    EXPECT_EQ(keychain->update(item("a"), {{std::string(kSecValueData), binary}}), errSecSuccess);
    EXPECT_EQ(std::get<SecData>(*keychain->copyMatching(readData).result), binary);

    // A query that gives just the account, without class or service, is a bad parameter and not a
    // search without hits.
    EXPECT_EQ(keychain->copyMatching({{std::string(kSecAttrAccount), std::string("a")}}).status, errSecParam);
    // The value has to be SecData. The same text held as a std::string is the wrong type and is
    // refused.
    EXPECT_EQ(keychain->add(with(item("b"), kSecValueData, std::string("text"))), errSecParam);
    EXPECT_EQ(keychain->remove(item("a")), errSecSuccess);
    EXPECT_EQ(keychain->copyMatching(readData).status, errSecItemNotFound);
}

TEST_F(SecretServiceKeychainTest, TheTokenStoresSaveInTheFileAndMoveAnOlderKeyringTokenThere) {
    ASSERT_TRUE(
        keyring.secretTool({"store", "--label=Velnor", "service", kService, "account", kKey}, "older-token"));
    // The keyring already holds the token at this point, put there by another program, and the
    // file does not exist yet.
    auto store = stores(connect());
    EXPECT_EQ(store->presence(kKey), KeychainPresence::present());
    EXPECT_EQ(store->load(kKey), KeychainLoadResult::found("older-token"));
    struct stat info {};
    ASSERT_EQ(::stat(tokenFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The token was moved, not copied: after the load it is in the file, readable by its owner
    // alone, and gone from the keyring.
    EXPECT_EQ(keyring.secretTool({"lookup", "service", kService, "account", kKey}), std::nullopt);

    // Later saves go to the file and leave the keyring empty, so no second copy can grow stale
    // there.
    store->save(kKey, "newer-token");
    EXPECT_EQ(store->load(kKey), KeychainLoadResult::found("newer-token"));
    EXPECT_EQ(keyring.secretTool({"lookup", "service", kService, "account", kKey}), std::nullopt);

    // The keyring store by itself keeps one item per key.
    KeychainManager keychain(kService, connect());
    keychain.save("other", "one");
    // Add would answer errSecDuplicateItem for a key that exists, so a second save has to replace
    // the value, and the load gives "two".
    keychain.save("other", "two");
    EXPECT_EQ(keychain.load("other"), KeychainLoadResult::found("two"));
    keychain.remove("other");
    EXPECT_EQ(keychain.presence("other"), KeychainPresence::absent());
    // Removing a key that is already gone counts as done.
    EXPECT_NO_THROW(keychain.remove("other"));
}

TEST_F(SecretServiceKeychainTest, ALockedKeyringAnswersInteractionNotAllowedAndTheFileKeepsTheToken) {
    auto backend = connect();
    auto store = stores(backend);
    store->save(kKey, "file-token");
    KeychainManager keychain(kService, backend);
    // Saved through the keyring manager directly, so this token exists in the keyring alone, while
    // kKey went through the combined store into the file.
    keychain.save("older", "keyring-token");
    keyring.lockDefault();

    EXPECT_EQ(keychain.presence("older"), KeychainPresence::unavailable(errSecInteractionNotAllowed));
    EXPECT_EQ(keychain.load("older"), KeychainLoadResult::unavailable(errSecInteractionNotAllowed));
    // Caught by hand because the error value is compared too, not just its type. Without
    // ADD_FAILURE a save that does not throw would pass unnoticed.
    try {
        keychain.save("older", "changed");
        ADD_FAILURE() << "saving into a locked keyring succeeded";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error, KeychainError::saveFailed(errSecInteractionNotAllowed));
    }
    EXPECT_EQ(backend->add(with(item("new"), kSecValueData, secData("x"))), errSecInteractionNotAllowed);
    EXPECT_EQ(backend->remove(item("older")), errSecInteractionNotAllowed);

    EXPECT_EQ(store->load(kKey), KeychainLoadResult::found("file-token"));
    // The older token waits in the keyring until it is unlocked.
    EXPECT_EQ(store->load("older"), KeychainLoadResult::unavailable(errSecInteractionNotAllowed));
    // The move needs the token's bytes, which a locked keyring withholds, so no file may appear
    // for it.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data" / FileDeviceTokenStore::fileName("older")));
}

TEST_F(SecretServiceKeychainTest, AKeyringThatGoesAwayIsUnavailableUntilItComesBack) {
    auto backend = connect();
    auto store = stores(backend);
    store->save(kKey, "file-token");
    KeychainManager keychain(kService, backend);
    keychain.save("older", "keyring-token");

    // The backend and both stores stay alive across the stop and are used again after the restart,
    // so recovery must not depend on a new connect().
    keyring.stop();
    EXPECT_EQ(keychain.load("older"), KeychainLoadResult::unavailable(errSecNotAvailable));
    EXPECT_EQ(backend->add(with(item("new"), kSecValueData, secData("x"))), errSecNotAvailable);
    EXPECT_EQ(store->load(kKey), KeychainLoadResult::found("file-token"));
    EXPECT_EQ(store->load("older"), KeychainLoadResult::unavailable(errSecNotAvailable));

    keyring.start();
    EXPECT_EQ(keychain.load("older"), KeychainLoadResult::found("keyring-token"));
}

TEST_F(SecretServiceKeychainTest, WithoutAKeyringOnTheBusNothingConnects) {
    PrivateBus empty(home.path());
    std::string why;
    EXPECT_EQ(SecretServiceKeychain::connect(empty.address(), &why), nullptr);
    EXPECT_FALSE(why.empty());
    // Cleared so that the last check proves the second failure gave a reason of its own. The first
    // bus runs without a keyring; the second address has no bus at all.
    why.clear();
    EXPECT_EQ(SecretServiceKeychain::connect("unix:path=" + (home.path() / "no-bus").string(), &why),
              nullptr);
    EXPECT_FALSE(why.empty());
}

// A service under the keyring's name that answers with the wrong types, from its first answer or
// only once a session is open.
class GarbageSecretService {
public:
    // The object and the name are registered before the thread starts, so the service can be found
    // on the bus as soon as the constructor returns. The address of this is handed to the bus, so
    // the object must stay where it is.
    GarbageSecretService(const PrivateBus& bus, bool garbageSession)
        : garbageSession_(garbageSession)
        , bus_(bus.connect()) {
        PrivateBus::check(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/secrets",
                                                   "org.freedesktop.Secret.Service", vtable, this));
        PrivateBus::check(sd_bus_request_name(bus_, "org.freedesktop.secrets", 0));
        serving_ = std::thread([this] {
            while (!stop_) {
                // Handles what is queued before waiting, since one call processes at most one
                // message.
                while (sd_bus_process(bus_, nullptr) > 0) {
                }
                // Waits at most 20,000 microseconds, so the loop looks at stop_ again within about
                // 20 ms even on a silent bus.
                sd_bus_wait(bus_, 20'000);
            }
        });
    }
    ~GarbageSecretService() {
        stop_ = true;
        // The thread must be finished before the bus is closed, because both would otherwise use
        // the same connection at once.
        serving_.join();
        sd_bus_flush_close_unref(bus_);
    }

private:
    static int onOpenSession(sd_bus_message* message, void* data, sd_bus_error* error) {
        auto* self = static_cast<GarbageSecretService*>(data);
        const char* algorithm = nullptr;
        sd_bus_message_read(message, "s", &algorithm);
        // Answers with a single string where the method table promises a variant and an object
        // path.
        if (self->garbageSession_)
            return sd_bus_reply_method_return(message, "s", "garbage");
        // A client that proposes another algorithm is told it is not supported, which leaves it
        // free to ask again for plain.
        if (std::string_view(algorithm) != "plain")
            return sd_bus_error_set(error, "org.freedesktop.DBus.Error.NotSupported", "plain only");
        // The variant takes two arguments, its type "s" and its value; the session's object path
        // follows.
        return sd_bus_reply_method_return(message, "vo", "s", "", "/org/freedesktop/secrets/session/1");
    }
    // Sends a number whatever the method promises: SearchItems declares two arrays of object paths
    // and ReadAlias a single path.
    static int onGarbage(sd_bus_message* message, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(message, "u", 42u);
    }
    // Declares the proper signatures, while the handlers pick the types they really send. The bus
    // keeps a pointer to this table, hence static storage.
    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("OpenSession", "sv", "vo", onOpenSession, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SearchItems", "a{ss}", "aoao", onGarbage, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("ReadAlias", "s", "o", onGarbage, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    bool garbageSession_;
    sd_bus* bus_;
    // Written by the destructor's thread and read by the serving thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread serving_;
};

TEST_F(SecretServiceKeychainTest, AKeyringThatAnswersGarbageIsUnavailableAndTheFileKeepsTheToken) {
    PrivateBus bus(home.path());
    {
        // Scoped so that its name on the bus is free again before the second service asks for it.
        GarbageSecretService service(bus, true);
        std::string why;
        EXPECT_EQ(SecretServiceKeychain::connect(bus.address(), &why), nullptr);
        EXPECT_FALSE(why.empty());
    }
    GarbageSecretService service(bus, false);
    auto backend = SecretServiceKeychain::connect(bus.address());
    ASSERT_NE(backend, nullptr);
    // An unreadable answer must not pass for "not found", which would let callers believe that no
    // token exists.
    EXPECT_EQ(backend->copyMatching(with(item(kKey), kSecReturnData, true)).status, errSecNotAvailable);
    EXPECT_EQ(backend->add(with(item(kKey), kSecValueData, secData("x"))), errSecNotAvailable);
    auto store = stores(backend);
    // No file exists yet, so the load has to ask the keyring. After the save below the file
    // answers, and the broken keyring no longer matters.
    EXPECT_EQ(store->load(kKey), KeychainLoadResult::unavailable(errSecNotAvailable));
    store->save(kKey, "file-token");
    EXPECT_EQ(store->load(kKey), KeychainLoadResult::found("file-token"));
}

} // namespace
} // namespace velnor
