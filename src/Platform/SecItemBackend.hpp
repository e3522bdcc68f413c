#pragma once

// The Keychain's item calls (SecItemCopyMatching, SecItemAdd, SecItemUpdate, SecItemDelete) as far as
// generic-password items use them. Queries and attributes are dictionaries keyed by the framework's
// key strings; results carry the framework's status codes. On Linux the backends are the desktop's
// keyring (SecretServiceKeychain) and sim::SimulatedKeychain, which keeps the platform's statuses so
// every caller's branch can be reached.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velnor {

// The framework's status type.
using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecUserCanceled = -128;
inline constexpr OSStatus errSecNotAvailable = -25291;
inline constexpr OSStatus errSecAuthFailed = -25293;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;

// Keys and values of item dictionaries, with the framework's own strings.
inline constexpr std::string_view kSecClass = "class";
inline constexpr std::string_view kSecClassGenericPassword = "genp";
inline constexpr std::string_view kSecAttrService = "svce";
inline constexpr std::string_view kSecAttrAccount = "acct";
inline constexpr std::string_view kSecValueData = "v_Data";
inline constexpr std::string_view kSecReturnData = "r_Data";
inline constexpr std::string_view kSecReturnAttributes = "r_Attributes";
inline constexpr std::string_view kSecMatchLimit = "m_Limit";
inline constexpr std::string_view kSecMatchLimitOne = "m_LimitOne";
inline constexpr std::string_view kSecUseAuthenticationContext = "u_AuthCtx";

// LocalAuthentication's context, as far as item queries use it: with interaction not allowed, a call
// that would have to ask the user (an unlock, a permission) fails with errSecInteractionNotAllowed
// instead of prompting.
struct LAContext {
    bool interactionNotAllowed = false;
    bool operator==(const LAContext&) const = default;
};

using SecData = std::vector<std::uint8_t>;
// A value of an item dictionary: a Bool, a string (keys, class and match-limit constants, service,
// account), data, or an authentication context.
using SecValue = std::variant<bool, std::string, SecData, LAContext>;
using SecDictionary = std::map<std::string, SecValue, std::less<>>;

// What copy-matching hands back: the item's data (kSecReturnData alone) or its attributes
// (kSecReturnAttributes, with the data under kSecValueData when both are asked for).
using SecItemResult = std::variant<SecData, SecDictionary>;

struct SecCopyResult {
    OSStatus status = errSecSuccess;
    std::optional<SecItemResult> result;
};

// The value under `key` when it has type T; null otherwise.
template <class T> const T* secValue(const SecDictionary& dictionary, std::string_view key) {
    auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : std::get_if<T>(&it->second);
}

inline SecData secData(std::string_view bytes) {
    return SecData(bytes.begin(), bytes.end());
}

// The four item calls. Every member may block (the Keychain may wait for the user) and may be called
// from any thread.
class SecItemBackend {
public:
    virtual ~SecItemBackend() = default;

    // SecItemCopyMatching.
    virtual SecCopyResult copyMatching(const SecDictionary& query) = 0;
    // SecItemAdd, asking for no result.
    virtual OSStatus add(const SecDictionary& attributes) = 0;
    // SecItemUpdate: changes `attributes` on every item the query matches.
    virtual OSStatus update(const SecDictionary& query, const SecDictionary& attributes) = 0;
    // SecItemDelete: removes every item the query matches.
    virtual OSStatus remove(const SecDictionary& query) = 0;
};

} // namespace velnor
