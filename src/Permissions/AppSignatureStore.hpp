#pragma once

#include "Permissions/AppSignature.hpp"
#include "Support/UserDefaults.hpp"

#include <optional>
#include <string_view>

namespace velnor {

// The signature of the last launch, as JSON data in the user defaults. Thread-safe as the defaults are.
class AppSignatureStore {
public:
    static constexpr std::string_view key = "permissions.lastSignature";

    explicit AppSignatureStore(UserDefaults defaults)
        : defaults_(std::move(defaults)) {}

    // None when absent or not decodable.
    std::optional<AppSignature> load() const;
    void save(const AppSignature& signature);

private:
    UserDefaults defaults_;
};

} // namespace velnor
