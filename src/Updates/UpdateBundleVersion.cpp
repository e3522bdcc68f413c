/*
 * Reads the version a bundle states about itself and checks it against what the server offered and
 * what is installed. verify() builds on read() and throws on the first mismatch, so returning
 * normally means acceptance.
 */
#include "Updates/UpdateBundleVersion.hpp"

#include "Platform/BundleInfo.hpp"
#include "Support/Text.hpp"
#include "Updates/UpdateInstallError.hpp"

namespace velnor::UpdateBundleVersion {

namespace {

std::string trimmedVersion(std::string_view version) {
    return text::trimmed(version, text::CharacterSet::whitespaces);
}

} // namespace

std::optional<AppVersionInfo> read(const std::filesystem::path& bundle) {
    // The bundle's information dictionary is "Contents/Info.json" here, where the platform has
    // "Contents/Info.plist".
    const BundleInfo info = BundleInfo::load(bundle);
    if (!info.infoDictionary())
        return std::nullopt;
    const auto version = info.string("CFBundleShortVersionString");
    if (!version)
        return std::nullopt;
    // A missing build is let through here, but verify() refuses it.
    std::optional<std::int64_t> build;
    if (const auto text = info.string("CFBundleVersion"))
        build = AppVersionInfo::parseBuild(*text);
    return AppVersionInfo{trimmedVersion(*version), build};
}

void verify(const std::filesystem::path& bundle, const AppVersionInfo& target, const AppVersionInfo& current,
            bool isRollback) {
    const auto found = read(bundle);
    if (!found || !found->build)
        throw UpdateInstallError::versionMismatch("в обновлении не указана версия");
    // An offer without a build matches on version alone: 2.1 accepts 2.1 build 57, while 2.1 build
    // 58 refuses it.
    if (found->version != trimmedVersion(target.version) || (target.build && target.build != found->build))
        throw UpdateInstallError::versionMismatch("в файле " + found->displayValue() +
                                                  ", а сервер предложил " + target.displayValue());
    // A roll-back normally goes to an older version, so it skips only the newer test; the match
    // with the offer still holds.
    if (isRollback)
        return;
    if (!found->isNewer(current))
        throw UpdateInstallError::versionMismatch(found->displayValue() + " не новее установленной " +
                                                  current.displayValue());
}

} // namespace velnor::UpdateBundleVersion
