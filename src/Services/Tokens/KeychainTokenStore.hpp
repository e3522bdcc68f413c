#pragma once

#include "Platform/SecItemBackend.hpp"
#include "Services/Tokens/DeviceTokenStoring.hpp"
#include "Support/Error.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace velnor {

class BundleInfo;

// A failed Keychain write or delete. Domain "Velnor.KeychainError", code the kind's index.
class KeychainError : public Error {
public:
    enum class Kind { saveFailed, loadFailed, deleteFailed, encodingFailed };

    KeychainError(Kind kind, OSStatus status = 0);

    static KeychainError saveFailed(OSStatus status) { return KeychainError(Kind::saveFailed, status); }
    static KeychainError loadFailed(OSStatus status) { return KeychainError(Kind::loadFailed, status); }
    static KeychainError deleteFailed(OSStatus status) { return KeychainError(Kind::deleteFailed, status); }
    static KeychainError encodingFailed() { return KeychainError(Kind::encodingFailed); }

    Kind kind() const noexcept { return kind_; }
    OSStatus status() const noexcept { return status_; }
    bool operator==(const KeychainError& other) const noexcept {
        return kind_ == other.kind_ && status_ == other.status_;
    }

private:
    Kind kind_;
    OSStatus status_;
};

// Keeps each token as a generic-password item (class, service, the key as account, the token's UTF-8
// bytes as data) and sets no other attribute, so the item takes the system's defaults.
class KeychainManager final : public DeviceTokenStoring {
public:
    KeychainManager(std::string service, std::shared_ptr<SecItemBackend> backend);

    // "com.velnor.app.ostrine" for a custom-server build (always so in the customer edition), else
    // "com.velnor.app".
    static std::string defaultService();
    static std::string defaultService(const BundleInfo& bundle);

    // found for non-empty UTF-8 data; notFound for a missing item or unusable data; any other status
    // is unavailable(status).
    KeychainLoadResult load(std::string_view key) override;
    // Probes with a context that forbids interaction, so a locked Keychain answers with a status
    // instead of prompting.
    KeychainPresence presence(std::string_view key) override;
    // Updates the item's data, or adds the item when there is none. Throws KeychainError.
    void save(std::string_view key, std::string_view value) override;
    // Throws KeychainError unless the item was deleted or did not exist.
    void remove(std::string_view key) override;

    const std::string& service() const { return service_; }
    const std::shared_ptr<SecItemBackend>& backend() const { return backend_; }

private:
    SecDictionary itemQuery(std::string_view key) const;

    std::string service_;
    std::shared_ptr<SecItemBackend> backend_;
};

} // namespace velnor
