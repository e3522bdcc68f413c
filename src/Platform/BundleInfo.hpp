#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velnor {

// A value of the information dictionary that is an array or an object, kept as compact JSON.
struct InfoCompound {
    std::string json;
    bool operator==(const InfoCompound&) const = default;
};

// One value of the information dictionary: text, a whole number, another number, a Bool or a
// compound. JSON null counts as absent.
using InfoValue = std::variant<std::string, std::int64_t, double, bool, InfoCompound>;

// The application bundle and its information keys (the platform's Bundle.main):
//   <bundle>/Contents/Info.json          the information dictionary
//   <bundle>/Contents/MacOS/velnor       the executable
//   <bundle>/Contents/Resources/         resources
// A value type: it reads the file when loaded and not again.
class BundleInfo {
public:
    using Dictionary = std::map<std::string, InfoValue, std::less<>>;

    // A bundle at `bundlePath` with the given dictionary (none: the bundle has no information
    // dictionary). Tests build their overrides this way.
    explicit BundleInfo(std::filesystem::path bundlePath, std::optional<Dictionary> info = std::nullopt);

    // Reads <bundlePath>/Contents/Info.json. A missing file gives a bundle without a dictionary; an
    // unreadable or malformed one also does, with the reason in problem() and in the system log.
    static BundleInfo load(const std::filesystem::path& bundlePath);

    // The running application's bundle: $VELNOR_BUNDLE_DIR when set, else the bundle around the
    // executable (/proc/self/exe). Reads the dictionary anew on each call.
    static BundleInfo main();

    // Where the bundle is: `bundleDirVariable` when set and not empty, else three levels above an
    // executable at <bundle>/Contents/MacOS/<name>; an executable outside such a layout is its own
    // bundle (its folder), as a bare tool is on the platform.
    static std::filesystem::path locateMainBundle(const char* bundleDirVariable,
                                                  const std::filesystem::path& executable);

    // The raw value of a key (objectForInfoDictionaryKey); none when absent or when there is no
    // dictionary.
    std::optional<InfoValue> object(std::string_view key) const;
    // The value when it is text (possibly empty); none when absent or of another kind.
    std::optional<std::string> string(std::string_view key) const;

    // CFBundleIdentifier when it is non-empty text; a bundle may have none.
    std::optional<std::string> bundleIdentifier() const;

    const std::optional<Dictionary>& infoDictionary() const { return info_; }
    const std::filesystem::path& bundlePath() const { return bundlePath_; }
    std::filesystem::path resourcesPath() const;
    std::filesystem::path infoFilePath() const;
    // Why the dictionary could not be read; empty when it was read or there is no file.
    const std::string& problem() const { return problem_; }

private:
    std::filesystem::path bundlePath_;
    std::optional<Dictionary> info_;
    std::string problem_;
};

// Information keys the application reads.
namespace InfoKey {
inline constexpr std::string_view bundleIdentifier = "CFBundleIdentifier";
inline constexpr std::string_view bundleName = "CFBundleName";
inline constexpr std::string_view shortVersion = "CFBundleShortVersionString";
inline constexpr std::string_view bundleVersion = "CFBundleVersion";
inline constexpr std::string_view serverURL = "VelnorServerURL";
inline constexpr std::string_view serverLabel = "VelnorServerLabel";
inline constexpr std::string_view updateSignerSHA1 = "VelnorUpdateSignerSHA1";
} // namespace InfoKey

} // namespace velnor
