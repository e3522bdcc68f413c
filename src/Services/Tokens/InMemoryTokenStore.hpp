#pragma once

#include "Services/Tokens/DeviceTokenStoring.hpp"

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace velnor {

// Tokens kept in memory only, for test runs: a run starts unpaired unless the test seeds it. Nothing
// fails. Safe from any thread.
class InMemoryTokenStore final : public DeviceTokenStoring {
public:
    using Items = std::map<std::string, std::string, std::less<>>;

    explicit InMemoryTokenStore(Items items = {});

    KeychainLoadResult load(std::string_view key) override;
    KeychainPresence presence(std::string_view key) override;
    void save(std::string_view key, std::string_view value) override;
    void remove(std::string_view key) override;

    // A copy of the entries.
    Items items() const;

private:
    mutable std::mutex lock_;
    Items items_;
};

} // namespace velnor
