#pragma once

#include "Services/Log/VelLog.hpp"
#include "Services/Tokens/DeviceTokenStoring.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace velnor {

// The token file first, the older Keychain item as a fallback. A token found only in the Keychain is
// copied into the file on first read, read back to verify, and then deleted from the Keychain. The
// caller gets the Keychain's token whatever the migration's outcome, and a migration that did not
// complete is tried again by the next load that finds no file. An unreadable file never lets the
// Keychain take over. Records never contain the token.
class MigratingDeviceTokenStore final : public DeviceTokenStoring {
public:
    // Receives the migration's records; may be called from any thread.
    using Report = std::function<void(VelLog::Level, std::string_view event, const VelLog::Context&)>;

    // A null `report` writes the records to VelLog under the category auth.
    MigratingDeviceTokenStore(std::shared_ptr<DeviceTokenStoring> file,
                              std::shared_ptr<DeviceTokenStoring> keychain, Report report = {});

    KeychainLoadResult load(std::string_view key) override;
    // The file's answer unless it is absent; then the Keychain's.
    KeychainPresence presence(std::string_view key) override;
    // The file only; the Keychain is not written.
    void save(std::string_view key, std::string_view value) override;
    // Both, the Keychain even when the file failed. Throws the file's error when it failed, otherwise
    // the Keychain's.
    void remove(std::string_view key) override;

    const std::shared_ptr<DeviceTokenStoring>& file() const { return file_; }
    const std::shared_ptr<DeviceTokenStoring>& keychain() const { return keychain_; }

    // The default report: VelLog, category auth, the given level.
    static void logToVelLog(VelLog::Level level, std::string_view event, const VelLog::Context& context);

private:
    KeychainLoadResult migrate(const std::string& token, std::string_view key);

    std::shared_ptr<DeviceTokenStoring> file_;
    std::shared_ptr<DeviceTokenStoring> keychain_;
    Report report_;
};

} // namespace velnor
