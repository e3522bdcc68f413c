/*
 * Turns a bundle's list of files and links into JSON and back, and walks a bundle folder on disk.
 * Encoding and decoding form a strict pair: decoding accepts just the exact bytes encoding would
 * produce, and then puts each path, link target, mode and digest through the helpers at the top.
 * The walk is separate from the JSON: it goes down from an open folder descriptor, hands regular
 * files and symbolic links to a callback and fails on entries a bundle may not hold. Both sides
 * treat the seal's own folder apart, since a listing may not name it and the walk doesn't report
 * its contents.
 */
#include "Platform/Host/BundleSeal.hpp"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace velnor {

namespace {

// Splits on "/"; an empty text gives one empty component.
std::vector<std::string_view> components(std::string_view path) {
    // Empty parts are kept, so "a//b" gives "a", "", "b" and a trailing slash gives a last empty
    // part, which plainName then refuses.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        parts.push_back(
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            return parts;
        start = slash + 1;
    }
}

// A JSON string can carry a NUL, at which C file calls would cut the name short.
bool plainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos;
}

bool isLowerHex(std::string_view text, std::size_t length) {
    if (text.size() != length)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// A listed path: under Contents, plain names only, outside the seal's own folder.
bool validItemPath(std::string_view path) {
    const auto parts = components(path);
    // The 9 skips "Contents/" (eight letters and the slash), leaving the part to compare with the
    // second component. "Contents" alone has one component and is refused.
    if (parts.size() < 2 || parts[0] != "Contents" || parts[1] == BundleSeal::folder.substr(9))
        return false;
    for (const auto part : parts)
        if (!plainName(part))
            return false;
    return true;
}

} // namespace

bool BundleSeal::linkStaysInside(std::string_view path, std::string_view target) {
    if (target.empty() || target.front() == '/')
        return false;
    // For "Contents/A/link" this is 3 - 1 = 2.
    const std::size_t depth = components(path).size() - 1; // folders between the bundle and the link
    std::size_t ups = 0;
    bool names = false;
    for (const auto part : components(target)) {
        if (part == "..") {
            // ".." may only lead. After a name, which could itself be a link, counting parts would
            // no longer tell where ".." lands.
            if (names)
                return false;
            ++ups;
        } else if (!plainName(part)) {
            return false;
        } else {
            names = true;
        }
    }
    // At depth 2, "../../x" stays within the bundle's top folder, while "../../../x" climbs out of
    // it.
    return ups <= depth;
}

// The JSON library keeps object keys sorted and dump() without arguments adds no spacing, so equal
// seals give equal bytes, which decode relies on. dump() throws on text that isn't valid UTF-8.
std::string BundleSeal::encode() const {
    nlohmann::json files = nlohmann::json::object();
    for (const auto& [path, item] : items) {
        nlohmann::json entry = nlohmann::json::object();
        // A link is recorded by its target alone; its mode and digest are not written.
        if (item.link) {
            entry["link"] = *item.link;
        } else {
            entry["mode"] = item.mode;
            entry["sha256"] = item.sha256;
        }
        files[path] = std::move(entry);
    }
    nlohmann::json seal = nlohmann::json::object();
    // An absent optional is left out, not written as null, which decode would fail to read as a
    // string.
    if (designatedRequirement)
        seal["designatedRequirement"] = *designatedRequirement;
    seal["files"] = std::move(files);
    seal["flags"] = flags;
    seal["format"] = format;
    seal["identifier"] = identifier;
    if (teamIdentifier)
        seal["teamIdentifier"] = *teamIdentifier;
    return seal.dump();
}

std::optional<BundleSeal> BundleSeal::decode(std::string_view bytes) {
    // A missing key or a wrong type makes at() or get() throw, which the handler below turns into
    // no seal.
    try {
        const auto json = nlohmann::json::parse(bytes);
        // Anything but our own compact, sorted writing (repeated keys, other spacing) is refused.
        if (!json.is_object() || json.dump() != bytes)
            return std::nullopt;
        for (const auto& [key, value] : json.items())
            if (key != "designatedRequirement" && key != "files" && key != "flags" && key != "format" &&
                key != "identifier" && key != "teamIdentifier")
                return std::nullopt;
        if (!json.at("format").is_number_unsigned() || json.at("format").get<unsigned>() != format)
            return std::nullopt;
        BundleSeal seal;
        seal.identifier = json.at("identifier").get<std::string>();
        // The range is checked in 64 bits before narrowing, or 4294967296 would be read as 0.
        if (!json.at("flags").is_number_unsigned() || json.at("flags").get<std::uint64_t>() > UINT32_MAX)
            return std::nullopt;
        seal.flags = json.at("flags").get<std::uint32_t>();
        if (json.contains("teamIdentifier"))
            seal.teamIdentifier = json.at("teamIdentifier").get<std::string>();
        if (json.contains("designatedRequirement"))
            seal.designatedRequirement = json.at("designatedRequirement").get<std::string>();
        const auto& files = json.at("files");
        if (seal.identifier.empty() || !files.is_object())
            return std::nullopt;
        for (const auto& [path, entry] : files.items()) {
            if (!validItemPath(path) || !entry.is_object())
                return std::nullopt;
            Item item;
            // The exact entry size rules out extra keys and an entry that is both link and file.
            if (entry.size() == 1 && entry.contains("link")) {
                item.link = entry.at("link").get<std::string>();
                if (!linkStaysInside(path, *item.link))
                    return std::nullopt;
            } else if (entry.size() == 2 && entry.contains("mode") && entry.contains("sha256")) {
                // Octal 07777 covers the permission, set-id and sticky bits. JSON holds the mode
                // in decimal, so 0755 appears as 493.
                if (!entry.at("mode").is_number_unsigned() || entry.at("mode").get<std::uint64_t>() > 07777)
                    return std::nullopt;
                item.mode = entry.at("mode").get<unsigned>();
                item.sha256 = entry.at("sha256").get<std::string>();
                // A SHA-256 digest is 32 bytes, hence 64 digits. Taking lowercase alone leaves
                // each digest one spelling.
                if (!isLowerHex(item.sha256, 64))
                    return std::nullopt;
            } else {
                return std::nullopt;
            }
            seal.items.emplace(path, std::move(item));
        }
        return seal;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Calls `each` with the name and status (links not followed) of every entry of an open folder, until it
// returns false. False when the folder cannot be listed or `each` stopped.
bool forEachEntry(int folder, const std::function<bool(const char* name, const struct stat& status)>& each) {
    // The directory stream takes over its descriptor and closes it, so it gets a duplicate and the
    // caller's `folder` stays open. Both share one read position, so `folder` must not have been
    // read through before.
    const int listing = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listing < 0)
        return false;
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(listing));
    if (!dir) {
        // fdopendir takes ownership only when it succeeds.
        close(listing);
        return false;
    }
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat status {};
        if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !each(name, status))
            return false;
    }
    return true;
}

// True also for an empty folder: neither file has to be present, but another name, or one of these
// names on something other than a regular file, gives false.
bool onlySealFiles(int parent, const char* name) {
    const int folder = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return false;
    const bool only = forEachEntry(folder, [](const char* file, const struct stat& status) {
        return (file == BundleSeal::sealName || file == BundleSeal::signatureName) && S_ISREG(status.st_mode);
    });
    close(folder);
    return only;
}

// Depth first; `path` is relative to the bundle, and empty only at the top. Folders are entered
// but not passed to `visit`, and the first false from anywhere ends the whole walk.
bool walkFolder(int folder, const std::string& path,
                const std::function<bool(const std::string&, int, const char*, const struct stat&)>& visit) {
    return forEachEntry(folder, [&](const char* name, const struct stat& status) {
        const std::string child = path.empty() ? std::string(name) : path + "/" + name;
        if (path.empty() && (child != "Contents" || !S_ISDIR(status.st_mode)))
            return false; // nothing may lie beside Contents
        if (child == BundleSeal::folder) {
            // Only the seal and its signature, whose bytes whoever reads them checks.
            return S_ISDIR(status.st_mode) && onlySealFiles(folder, name);
        }
        if (S_ISDIR(status.st_mode)) {
            // Opening relative to the parent with O_NOFOLLOW fails if the folder was swapped for a
            // link after its status was read.
            const int inner = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0)
                return false;
            const bool walked = walkFolder(inner, child, visit);
            close(inner);
            return walked;
        }
        if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode))
            return !path.empty() && visit(child, folder, name, status);
        // Sockets, pipes and devices fail the walk.
        return false;
    });
}

} // namespace

// `root` stays open and belongs to the caller. The descriptor `visit` receives is that of the
// entry's parent folder, for use with the bare name; below the top it is closed once that folder
// is done, so `visit` must not keep it.
bool walkBundle(int root,
                const std::function<bool(const std::string&, int, const char*, const struct stat&)>& visit) {
    return walkFolder(root, "", visit);
}

} // namespace velnor
