/*
 * Reads a version text and build number from a bundle, ranks two versions, and writes one out for
 * headers, for the user and as JSON. The text is kept as written, while the build passes through
 * parseBuild, so a malformed build becomes none and the version text still stands. Ranking goes by
 * the text first and turns to the builds only when the texts rank equal.
 */
#include "Services/Server/AppVersionInfo.hpp"

#include "Platform/BundleInfo.hpp"
#include "Services/Server/VersionCompare.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

namespace velnor {

AppVersionInfo AppVersionInfo::current() {
    return of(BundleInfo::main());
}

AppVersionInfo AppVersionInfo::of(const BundleInfo& bundle) {
    AppVersionInfo info{bundle.string(InfoKey::shortVersion).value_or("0"), std::nullopt};
    if (const auto build = bundle.string(InfoKey::bundleVersion))
        info.build = parseBuild(*build);
    return info;
}

std::optional<std::int64_t> AppVersionInfo::parseBuild(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    // from_chars takes a minus but not a plus.
    const std::string_view number = text.front() == '+' ? digits : text;
    // The sign and digit checks above leave overflow to from_chars: "+57" gives 57 and "-3" gives
    // -3, "+-5" has already failed the digit loop, and "9223372036854775808" is one past the
    // 64-bit range, so it gives none.
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return value;
}

std::string AppVersionInfo::headerValue() const {
    return version + " (" + (build ? std::to_string(*build) : std::string("?")) + ")";
}

std::string AppVersionInfo::displayValue() const {
    return build ? version + " (сборка " + std::to_string(*build) + ")" : version;
}

bool AppVersionInfo::isNewer(const AppVersionInfo& other) const {
    if (const int order = VersionCompare::compare(version, other.version); order != 0)
        return order > 0;
    // With equal texts and one build unknown, neither side is newer than the other.
    return build && other.build && *build > *other.build;
}

Json AppVersionInfo::toJson() const {
    Json object = Json::object();
    object["version"] = version;
    json::putOptional(object, "build", build);
    return object;
}

AppVersionInfo AppVersionInfo::fromJson(const Json& value) {
    return {json::required<std::string>(value, "version"), json::optional<std::int64_t>(value, "build")};
}

} // namespace velnor
