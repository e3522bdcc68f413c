#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace velnor {

// The answer of reading the device token. Its text form never shows the token.
struct KeychainLoadResult {
    enum class Kind { found, unavailable, notFound };

    Kind kind = Kind::notFound;
    std::string token;       // found only
    std::int32_t status = 0; // unavailable only: the store's code (an OSStatus, or errno for the file)

    // A token is stored under the key.
    static KeychainLoadResult found(std::string token) { return {Kind::found, std::move(token), 0}; }
    // The store cannot be read now.
    static KeychainLoadResult unavailable(std::int32_t status) { return {Kind::unavailable, {}, status}; }
    // Nothing usable is stored under the key.
    static KeychainLoadResult notFound() { return {Kind::notFound, {}, 0}; }

    bool isFound() const { return kind == Kind::found; }
    bool operator==(const KeychainLoadResult&) const = default;
};

// Whether an entry exists, without reading it.
struct KeychainPresence {
    enum class Kind { unavailable, present, absent };

    Kind kind = Kind::absent;
    std::int32_t status = 0; // unavailable only

    static KeychainPresence unavailable(std::int32_t status) { return {Kind::unavailable, status}; }
    static KeychainPresence present() { return {Kind::present, 0}; }
    static KeychainPresence absent() { return {Kind::absent, 0}; }

    bool operator==(const KeychainPresence&) const = default;
};

// "found(<n bytes>)", "unavailable(-25308)", "notFound"; safe for logs and test output.
std::string toString(const KeychainLoadResult& result);
// "present", "absent", "unavailable(1)".
std::string toString(const KeychainPresence& presence);
void PrintTo(const KeychainLoadResult& result, std::ostream* out);
void PrintTo(const KeychainPresence& presence, std::ostream* out);

// Where the device token is kept. A key is a token account name, a value the token text. Calls block
// on the disk or the Keychain; the settings store makes them one at a time on TokenIO's queue.
class DeviceTokenStoring {
public:
    virtual ~DeviceTokenStoring() = default;

    // Never throws.
    virtual KeychainLoadResult load(std::string_view key) = 0;
    // Never throws and never asks the user.
    virtual KeychainPresence presence(std::string_view key) = 0;
    // Throws the store's error on failure.
    virtual void save(std::string_view key, std::string_view value) = 0;
    // Throws the store's error on failure; removing a missing entry is no failure.
    virtual void remove(std::string_view key) = 0;
};

} // namespace velnor
