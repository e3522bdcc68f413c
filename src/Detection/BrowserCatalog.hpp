#pragma once

// The web browsers whose tabs can hold a meeting.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class BrowserCatalog {
public:
    BrowserCatalog() = delete;

    // The dialect of the tab-listing script a browser understands.
    enum class ScriptKind { chromium, safari };

    struct Browser {
        std::string bundleID;
        std::string appName;
        std::string shortName;
        std::optional<ScriptKind> scriptKind; // none: its tabs cannot be listed by script
        std::vector<std::string> processPrefixes;

        friend bool operator==(const Browser&, const Browser&) = default;
    };

    static const std::vector<Browser>& all();
    // The browsers whose tabs a script can list, in catalogue order.
    static const std::vector<Browser>& scriptable();
    // The first browser one of whose process prefixes starts the identifier, so renderer and GPU
    // helpers map to their browser.
    static const Browser* browser(std::string_view processBundleID);
};

} // namespace velnor
