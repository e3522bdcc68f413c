/*
 * Reads a bundle's Contents/Info.json into a dictionary of typed values and answers lookups from
 * it. main picks the bundle folder from an environment variable or the running executable's path
 * and passes it to load, which checks the file's kind and size before parsing. A missing file just
 * leaves the dictionary absent; other failures are also recorded as a problem and logged. Lookups
 * give nothing both for an absent dictionary and for a missing key.
 */
#include "Platform/BundleInfo.hpp"

#include "Support/SystemLog.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace velnor {

namespace {

// Far above any real dictionary; keeps a wrong file from being read whole.
constexpr std::uintmax_t kMaxInfoFileSize = 1 << 20;

std::optional<InfoValue> toInfoValue(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        return InfoValue(value.get<std::string>());
    case nlohmann::json::value_t::boolean:
        return InfoValue(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return InfoValue(value.get<std::int64_t>());
    // The parser stores non-negative integers as unsigned, so an ordinary 5 arrives here.
    case nlohmann::json::value_t::number_unsigned: {
        auto u = value.get<std::uint64_t>();
        // Up to 9223372036854775807 the value stays an exact integer; from 9223372036854775808 on
        // it becomes a double and may be rounded.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return InfoValue(static_cast<std::int64_t>(u));
        return InfoValue(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
        return InfoValue(value.get<double>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
        // Nested values are kept as their JSON text, not converted element by element.
        return InfoValue(InfoCompound{value.dump()});
    default:
        return std::nullopt; // null and anything else count as absent
    }
}

} // namespace

BundleInfo::BundleInfo(std::filesystem::path bundlePath, std::optional<Dictionary> info)
    : bundlePath_(std::move(bundlePath))
    , info_(std::move(info)) {}

BundleInfo BundleInfo::load(const std::filesystem::path& bundlePath) {
    BundleInfo bundle(bundlePath);
    const auto file = bundle.infoFilePath();

    std::error_code ec;
    auto status = std::filesystem::status(file, ec);
    // Has to come before the check of `ec`, which may also be set for a missing file; the other
    // way round, an absent dictionary would be logged as a problem.
    if (status.type() == std::filesystem::file_type::not_found)
        return bundle;

    // The bundle returned here still has no dictionary, since that is assigned only after every
    // check has passed.
    auto fail = [&](std::string why) {
        bundle.problem_ = file.string() + ": " + why;
        SystemLog("com.velnor.app", "BundleInfo")
            .error("information dictionary unreadable: %{public}s", bundle.problem_);
        return bundle;
    };

    if (ec)
        return fail(ec.message());
    if (!std::filesystem::is_regular_file(status))
        return fail("not a regular file");
    auto size = std::filesystem::file_size(file, ec);
    if (ec)
        return fail(ec.message());
    // Checked before anything is read. A file of exactly 1048576 bytes is still accepted.
    if (size > kMaxInfoFileSize)
        return fail("file too large (" + std::to_string(size) + " bytes)");

    std::ifstream in(file, std::ios::binary);
    if (!in)
        return fail(std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file passes this check and is refused by the parse below as invalid JSON.
    if (in.bad())
        return fail("read error");

    // With exceptions off, a syntax error yields a discarded value instead of a throw.
    auto json = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded())
        return fail("not valid JSON");
    if (!json.is_object())
        return fail("not a JSON object");

    Dictionary dictionary;
    for (const auto& [key, value] : json.items())
        if (auto converted = toInfoValue(value))
            dictionary.insert_or_assign(key, std::move(*converted));
    bundle.info_ = std::move(dictionary);
    return bundle;
}

std::filesystem::path BundleInfo::locateMainBundle(const char* bundleDirVariable,
                                                   const std::filesystem::path& executable) {
    // A variable that is set but empty counts as unset. Otherwise it wins over the executable's
    // path, and is used as given if it cannot be made absolute.
    if (bundleDirVariable && *bundleDirVariable) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(bundleDirVariable, ec);
        return ec ? std::filesystem::path(bundleDirVariable) : absolute.lexically_normal();
    }
    auto folder = executable.parent_path();
    // /apps/Demo.app/Contents/MacOS/demo gives /apps/Demo.app, while /opt/demo/demo gives its own
    // folder, /opt/demo.
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents")
        return folder.parent_path().parent_path();
    return folder;
}

BundleInfo BundleInfo::main() {
    std::error_code ec;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read and the variable is unset, the bundle path is empty and the file
    // is looked for relative to the working directory.
    return load(
        locateMainBundle(std::getenv("VELNOR_BUNDLE_DIR"), ec ? std::filesystem::path() : executable));
}

std::optional<InfoValue> BundleInfo::object(std::string_view key) const {
    if (!info_)
        return std::nullopt;
    auto it = info_->find(key);
    if (it == info_->end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> BundleInfo::string(std::string_view key) const {
    if (!info_)
        return std::nullopt;
    auto it = info_->find(key);
    if (it == info_->end())
        return std::nullopt;
    // No conversion is made: a key holding the number 5 gives nothing here, though object returns
    // it.
    if (auto text = std::get_if<std::string>(&it->second))
        return *text;
    return std::nullopt;
}

std::optional<std::string> BundleInfo::bundleIdentifier() const {
    auto id = string(InfoKey::bundleIdentifier);
    // An empty identifier counts as none, so a caller that gets a value can rely on it having
    // text.
    if (!id || id->empty())
        return std::nullopt;
    return id;
}

std::filesystem::path BundleInfo::resourcesPath() const {
    return bundlePath_ / "Contents" / "Resources";
}

std::filesystem::path BundleInfo::infoFilePath() const {
    return bundlePath_ / "Contents" / "Info.json";
}

} // namespace velnor
