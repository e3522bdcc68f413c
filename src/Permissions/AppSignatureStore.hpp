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
    // Compares with the stored signature, then stores the current one whatever the answer, so a
    // change is reported for one launch only.
    bool compareAndStore(const AppSignature& current);

private:
    UserDefaults defaults_;
};

} // namespace velnor
