/*
 * Turns the token operations into queries against a Keychain backend and maps the returned status
 * codes to results or exceptions. Every operation starts from the same query of class, service and
 * account, and adds only what it needs. Reading and probing never throw for a Keychain status;
 * they return it as unavailable, whereas saving and removing throw KeychainError. The service name
 * is fixed at construction and decides which items an instance can see.
 */
#include "Services/Tokens/KeychainTokenStore.hpp"

#include "Platform/BundleInfo.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Support/Text.hpp"

#include <utility>

namespace velnor {

namespace {

constexpr std::string_view keychainErrorDomain = "Velnor.KeychainError";

// Only encodingFailed leaves the switch: it arises before the Keychain is asked, so its text has
// no code.
std::string describeKeychainError(KeychainError::Kind kind, OSStatus status) {
    std::string code = std::to_string(status);
    switch (kind) {
    case KeychainError::Kind::saveFailed:
        return "Не удалось сохранить в связку ключей (код " + code + ")";
    case KeychainError::Kind::loadFailed:
        return "Не удалось прочитать из связки ключей (код " + code + ")";
    case KeychainError::Kind::deleteFailed:
        return "Не удалось удалить из связки ключей (код " + code + ")";
    case KeychainError::Kind::encodingFailed:
        break;
    }
    return "Не удалось закодировать значение для связки ключей";
}

} // namespace

// A status passed with encodingFailed is dropped, so two such errors always compare equal.
KeychainError::KeychainError(Kind kind, OSStatus status)
    : Error(describeKeychainError(kind, status), std::string(keychainErrorDomain),
            static_cast<std::int64_t>(kind), nullptr, "KeychainError")
    , kind_(kind)
    , status_(kind == Kind::encodingFailed ? 0 : status) {}

KeychainManager::KeychainManager(std::string service, std::shared_ptr<SecItemBackend> backend)
    : service_(std::move(service))
    , backend_(std::move(backend)) {}

std::string KeychainManager::defaultService() {
    return defaultService(BundleInfo::main());
}

std::string KeychainManager::defaultService(const BundleInfo& bundle) {
    return AppConstants::isCustomServerBuild(bundle) ? "com.velnor.app.ostrine" : "com.velnor.app";
}

// These three attributes identify an item. If one method built them differently, it would miss the
// items written by the others, and changing the service leaves earlier items out of reach.
SecDictionary KeychainManager::itemQuery(std::string_view key) const {
    return SecDictionary{
        {std::string(kSecClass), std::string(kSecClassGenericPassword)},
        {std::string(kSecAttrService), service_},
        {std::string(kSecAttrAccount), std::string(key)},
    };
}

KeychainLoadResult KeychainManager::load(std::string_view key) {
    SecDictionary query = itemQuery(key);
    query.emplace(kSecReturnData, true);
    query.emplace(kSecMatchLimit, std::string(kSecMatchLimitOne));
    SecCopyResult answer = backend_->copyMatching(query);
    if (answer.status == errSecItemNotFound)
        return KeychainLoadResult::notFound();
    if (answer.status != errSecSuccess)
        return KeychainLoadResult::unavailable(answer.status);
    // The result can be missing or hold another type; get_if then gives null, and the item counts
    // as notFound, just like empty data.
    const SecData* data = answer.result ? std::get_if<SecData>(&*answer.result) : nullptr;
    if (data == nullptr || data->empty())
        return KeychainLoadResult::notFound();
    std::string text(data->begin(), data->end());
    if (!text::isValidUtf8(text))
        return KeychainLoadResult::notFound();
    return KeychainLoadResult::found(std::move(text));
}

KeychainPresence KeychainManager::presence(std::string_view key) {
    SecDictionary query = itemQuery(key);
    query.emplace(kSecReturnAttributes, true);
    query.emplace(kSecMatchLimit, std::string(kSecMatchLimitOne));
    // load sets no such context, so a caller that must not cause a prompt should ask here first.
    query.emplace(kSecUseAuthenticationContext, LAContext{.interactionNotAllowed = true});
    OSStatus status = backend_->copyMatching(query).status;
    if (status == errSecSuccess)
        return KeychainPresence::present();
    if (status == errSecItemNotFound)
        return KeychainPresence::absent();
    return KeychainPresence::unavailable(status);
}

void KeychainManager::save(std::string_view key, std::string_view value) {
    // Checked before the backend is called, so a rejected value leaves the stored item unchanged.
    if (!text::isValidUtf8(value))
        throw KeychainError::encodingFailed();
    SecData data = secData(value);
    SecDictionary query = itemQuery(key);
    const SecDictionary change{{std::string(kSecValueData), data}};

    // Updating first keeps an existing item and changes only its data. errSecItemNotFound is the
    // one status that leads to an add.
    OSStatus status = backend_->update(query, change);
    if (status == errSecItemNotFound) {
        // add wants identity and data in one dictionary, whereas update takes them apart.
        SecDictionary attributes = query;
        attributes.emplace(kSecValueData, data);
        status = backend_->add(attributes);
        // Someone added the item between our update and add: update it after all.
        if (status == errSecDuplicateItem)
            status = backend_->update(query, change);
    }
    // status comes from the last call made: the first update, the add, or the second update after
    // a duplicate.
    if (status != errSecSuccess)
        throw KeychainError::saveFailed(status);
}

void KeychainManager::remove(std::string_view key) {
    OSStatus status = backend_->remove(itemQuery(key));
    if (status != errSecSuccess && status != errSecItemNotFound)
        throw KeychainError::deleteFailed(status);
}

} // namespace velnor
