/*
 * Keeps the record of the staged update as JSON beside the staging folder and clears away staged
 * bundles. save() stores the bundle's path relative to the staging folder, and bundleOf() turns it
 * back into a full path, both checking that it lies inside. File failures while writing or
 * removing are swallowed, so a lost record simply reads as no staged update, and sweep() later
 * removes what no record points to.
 */
#include "Updates/UpdateStagedRecord.hpp"

#include "Updates/UpdateFileSystem.hpp"

#include <nlohmann/json.hpp>

namespace velnor {

namespace {

namespace fs = std::filesystem;

// The lexical standard form, without a trailing separator.
fs::path standardized(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    std::string text = normal.string();
    // Stops at one character, so the root "/" survives.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return fs::path(text);
}

// The closing slash makes the test respect folder names: "/u/staged-old/x" does not start with
// "/u/staged/".
std::string prefixOf(const fs::path& folder) {
    return standardized(folder).string() + "/";
}

template <class F> void ignoringFailure(F&& f) {
    try {
        f();
    } catch (...) {
    }
}

} // namespace

Json UpdateStagedRecord::toJson() const {
    Json object = Json::object();
    object["version"] = version;
    // An absent build leaves the key out, and fromJson() reads that back as none.
    if (build)
        object["build"] = *build;
    object["sha256"] = sha256;
    object["bundlePath"] = bundlePath;
    object["stagedAt"] = json::dateToJson(stagedAt);
    return object;
}

UpdateStagedRecord UpdateStagedRecord::fromJson(const Json& value) {
    if (!value.is_object())
        throw DecodingError(DecodingError::Kind::typeMismatch, {}, "expected an object");
    UpdateStagedRecord record;
    record.version = json::required<std::string>(value, "version");
    record.build = json::optional<std::int64_t>(value, "build");
    record.sha256 = json::required<std::string>(value, "sha256");
    record.bundlePath = json::required<std::string>(value, "bundlePath");
    record.stagedAt = json::required(value, "stagedAt", [](const Json& v) { return json::dateFromJson(v); });
    return record;
}

std::optional<UpdateStagedRecord> UpdateStagingFolder::read() const {
    try {
        // A missing file, broken JSON and a missing or mistyped field all end as no record.
        return UpdateStagedRecord::fromJson(json::parseJson(fs_.read(paths_.stagedInfo())));
    } catch (...) {
        return std::nullopt;
    }
}

void UpdateStagingFolder::save(const std::string& version, std::optional<std::int64_t> build,
                               const std::string& sha256, const fs::path& bundle, Date stagedAt) {
    const std::string prefix = prefixOf(paths_.stagingDir());
    const std::string bundlePath = standardized(bundle).string();
    // A bundle outside the staging folder is not recorded, and an earlier record stays as it was.
    if (!bundlePath.starts_with(prefix))
        return;
    // For a bundle at "staged/ab/Velnor.app" the stored path is "ab/Velnor.app".
    const UpdateStagedRecord record{version, build, sha256, bundlePath.substr(prefix.size()), stagedAt};
    const std::string bytes = json::encodeJson(record.toJson());
    ignoringFailure([&] { fs_.createDirectory(paths_.root); });
    ignoringFailure([&] { fs_.write(bytes, paths_.stagedInfo()); });
}

void UpdateStagingFolder::forget() {
    ignoringFailure([&] { fs_.removeItem(paths_.stagedInfo()); });
}

// Joining an absolute path replaces the staging folder, and ".." parts are folded away, so the
// prefix test rejects a record that leads outside. Whether the bundle exists is left to the
// caller.
std::optional<fs::path> UpdateStagingFolder::bundleOf(const UpdateStagedRecord& record) const {
    const fs::path bundle = standardized(paths_.stagingDir() / fs::path(record.bundlePath));
    if (!bundle.string().starts_with(prefixOf(paths_.stagingDir())))
        return std::nullopt;
    return bundle;
}

void UpdateStagingFolder::removeAll() {
    // The record goes first; if the removal then stops halfway, the leftovers have no record and
    // sweep() takes them.
    forget();
    if (fs_.fileExists(paths_.stagingDir()))
        ignoringFailure([&] { fs_.removeItem(paths_.stagingDir()); });
}

// Removes the folder holding the bundle, so the bundle must sit inside its own run's folder, not
// directly in the staging folder.
void UpdateStagingFolder::removeFolderOf(const fs::path& bundle) {
    ignoringFailure([&] { fs_.removeItem(standardized(bundle).parent_path()); });
    forget();
}

void UpdateStagingFolder::sweep() {
    std::optional<fs::path> keep;
    // The run's folder is kept only if its bundle still exists. It is compared with direct entries
    // of the staging folder, so the bundle must lie exactly one level below its run's folder.
    if (const auto record = read())
        if (const auto bundle = bundleOf(*record); bundle && fs_.fileExists(*bundle))
            keep = standardized(*bundle).parent_path();
    if (!keep)
        forget();
    for (const fs::path& entry : fs_.contentsOfDirectory(paths_.stagingDir()))
        if (!keep || standardized(entry) != *keep)
            ignoringFailure([&] { fs_.removeItem(entry); });
}

} // namespace velnor
