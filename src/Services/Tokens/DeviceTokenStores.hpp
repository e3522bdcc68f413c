#pragma once

#include "Services/Settings/AppConstants.hpp"
#include "Services/Tokens/DeviceTokenStoring.hpp"

#include <filesystem>
#include <memory>

namespace velnor {

class Clock;
class SecItemBackend;

// Chooses the token store of the process. The composition root calls standard() once at start-up and
// hands the store to the settings store, which alone uses it.
class DeviceTokenStores {
public:
    DeviceTokenStores() = delete;

    // The token lives in a file exactly in the customer edition; other builds keep it in the Keychain.
    static constexpr bool storesTokenInFile = AppConstants::isOstrineCompiled;

    // A test host gets an empty in-memory store. Otherwise: in the customer edition the migrating
    // store over the token file in `dataFolder` (owned by the effective user) and the Keychain store
    // (service KeychainManager::defaultService()) on `keychain`; in other builds that Keychain store
    // alone. On Linux the Keychain is the desktop's keyring where one answers, else an empty simulated
    // one.
    static std::shared_ptr<DeviceTokenStoring> standard(bool runningTests,
                                                        const std::filesystem::path& dataFolder,
                                                        std::shared_ptr<SecItemBackend> keychain,
                                                        Clock& clock);

    // The migrating store over a file store in `directory` when `inFile`, otherwise `keychain` itself.
    static std::shared_ptr<DeviceTokenStoring> make(bool inFile, const std::filesystem::path& directory,
                                                    std::shared_ptr<DeviceTokenStoring> keychain,
                                                    Clock& clock);
};

} // namespace velnor
