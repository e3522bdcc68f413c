#pragma once

#include "Platform/SecItemBackend.hpp"
#include "Support/SystemLog.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;

namespace velnor {

// The Keychain's item calls over the desktop's keyring: the Secret Service (gnome-keyring, KWallet,
// KeePassXC...) on the session bus, spoken through sd-bus on a connection of our own. A
// generic-password item is a keyring item with the attributes "service" and "account" (as secret-tool
// writes them) and the data as its secret. The framework's statuses:
//   - a query without the generic-password class, or data that is not data: errSecParam;
//   - no matching item: errSecItemNotFound; adding one that exists: errSecDuplicateItem;
//   - an item or collection that is locked: errSecInteractionNotAllowed. The keyring is never unlocked
//     from here: the desktop unlocks it at login, and an unlock prompt has no place in a background
//     call;
//   - a keyring that stopped answering or answers what it should not: errSecNotAvailable, and the next
//     call connects again.
// The secret travels in the protocol's "plain" session: the bus is the user's own, and every program of
// the user may read the keyring anyway. Calls are serialised; each step waits at most the bus's bounded
// time.
class SecretServiceKeychain final : public SecItemBackend {
public:
    // The attribute names of an item.
    static constexpr const char* serviceAttribute = "service";
    static constexpr const char* accountAttribute = "account";

    // Connects to the Secret Service on the session bus, or on the bus at `busAddress` (tests). Null,
    // with `why` set, when no bus or no keyring answers.
    static std::shared_ptr<SecretServiceKeychain>
    connect(std::optional<std::string> busAddress = std::nullopt, std::string* why = nullptr);
    ~SecretServiceKeychain() override;
    SecretServiceKeychain(const SecretServiceKeychain&) = delete;
    SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

    SecCopyResult copyMatching(const SecDictionary& query) override;
    OSStatus add(const SecDictionary& attributes) override;
    OSStatus update(const SecDictionary& query, const SecDictionary& attributes) override;
    OSStatus remove(const SecDictionary& query) override;

private:
    struct Found {
        std::vector<std::string> unlocked, locked;
        bool empty() const { return unlocked.empty() && locked.empty(); }
    };

    explicit SecretServiceKeychain(std::optional<std::string> busAddress);
    // Connects and opens a session unless both are open; false when the keyring does not answer.
    // Called with the lock held, as is everything below.
    bool open(std::string* why);
    // The status of a failed call; a failure of the bus or the keyring closes the connection.
    OSStatus failed(int result, const char* errorName, const char* errorMessage);
    OSStatus search(const SecDictionary& query, Found& found);
    // Every match of the query, all of them unlocked; called with the lock held.
    OSStatus findAllUnlocked(const SecDictionary& query, Found& found);
    OSStatus readSecret(const std::string& item, SecData& data);
    OSStatus readAttributes(const std::string& item, std::string& service, std::string& account);

    std::optional<std::string> busAddress_;
    SystemLog log_{"com.velnor.app", "Keyring"};
    std::mutex mutex_;
    sd_bus* bus_ = nullptr;
    std::string session_;
};

} // namespace velnor
