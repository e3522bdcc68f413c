#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace velnor {

// The seal of a bundle, <bundle>/Contents/_CodeSignature/CodeResources.json: compact JSON with sorted
// keys naming the signature's identifier, flags, optional team identifier and designated requirement,
// and every regular file and symbolic link under Contents (the seal's folder excepted) with its
// SHA-256 and mode, or its link target.
struct BundleSeal {
    static constexpr int format = 1;
    static constexpr std::string_view folder = "Contents/_CodeSignature";
    static constexpr std::string_view sealName = "CodeResources.json";
    static constexpr std::string_view signatureName = "CodeSignature.p7s";

    struct Item {
        // A regular file: its permission bits and lowercase SHA-256.
        unsigned mode = 0;
        std::string sha256;
        // A symbolic link: its target, relative and inside the bundle.
        std::optional<std::string> link;
        friend bool operator==(const Item&, const Item&) = default;
    };

    std::string identifier;
    std::uint32_t flags = 0;
    std::optional<std::string> teamIdentifier;
    std::optional<std::string> designatedRequirement;
    // Keyed by the path from the bundle folder ("Contents/MacOS/velnor").
    std::map<std::string, Item> items;

    std::string encode() const;
    // Strict: none unless the bytes are exactly what encode() writes for a seal of this format whose
    // paths and links all stay inside the bundle.
    static std::optional<BundleSeal> decode(std::string_view bytes);

    // Whether a link at `path` (from the bundle folder) to `target` stays inside the bundle: a relative
    // target of leading ".." steps, no further than the bundle folder, then plain names.
    static bool linkStaysInside(std::string_view path, std::string_view target);
};

// Walks a bundle without following links: every entry under Contents (except the seal's own folder)
// comes with the folder it lies in, opened, and its own status. Entries outside Contents, or of a kind
// other than a folder, a regular file or a link, stop the walk. Returns false when the walk stopped
// (`visit` returned false, a folder could not be read, or an entry of a foreign kind), true otherwise.
// `root` is an open descriptor of the bundle folder.
bool walkBundle(int root, const std::function<bool(const std::string& path, int folder, const char* name,
                                                   const struct stat& status)>& visit);

} // namespace velnor
