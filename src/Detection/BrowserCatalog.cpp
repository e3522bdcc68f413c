/*
 * A fixed table of browsers, built once on first use and then only read, with a filtered copy for
 * script access and a lookup by process identifier.
 */
#include "Detection/BrowserCatalog.hpp"

#include <algorithm>

namespace velnor {

const std::vector<BrowserCatalog::Browser>& BrowserCatalog::all() {
    // Order matters: browser() returns the first match, and scriptable() keeps this order. Being
    // static, the list outlives every reference and pointer handed out.
    static const std::vector<Browser> catalogue{
        {"com.google.Chrome", "Google Chrome", "Chrome", ScriptKind::chromium, {"com.google.Chrome"}},
        {"com.microsoft.edgemac", "Microsoft Edge", "Edge", ScriptKind::chromium, {"com.microsoft.edgemac"}},
        {"com.brave.Browser", "Brave Browser", "Brave", ScriptKind::chromium, {"com.brave.Browser"}},
        {"company.thebrowser.Browser", "Arc", "Arc", ScriptKind::chromium, {"company.thebrowser.Browser"}},
        {"ru.yandex.desktop.yandex-browser",
         "Yandex",
         "Yandex",
         ScriptKind::chromium,
         {"ru.yandex.desktop.yandex-browser"}},
        {"com.apple.Safari",
         "Safari",
         "Safari",
         ScriptKind::safari,
         {"com.apple.Safari", "com.apple.WebKit.GPU"}},
        {"org.mozilla.firefox", "Firefox", "Firefox", std::nullopt, {"org.mozilla."}},
    };
    return catalogue;
}

const std::vector<BrowserCatalog::Browser>& BrowserCatalog::scriptable() {
    static const std::vector<Browser> list = [] {
        std::vector<Browser> out;
        std::ranges::copy_if(all(), std::back_inserter(out),
                             [](const Browser& b) { return b.scriptKind.has_value(); });
        return out;
    }();
    return list;
}

const BrowserCatalog::Browser* BrowserCatalog::browser(std::string_view processBundleID) {
    for (const auto& entry : all()) {
        for (const auto& prefix : entry.processPrefixes) {
            // A plain character prefix: "com.google.Chrome.helper" finds the entry for
            // "com.google.Chrome", and any identifier under "org.mozilla." finds Firefox.
            if (processBundleID.starts_with(prefix)) {
                return &entry;
            }
        }
    }
    // Null tells the caller that the process belongs to no listed browser.
    return nullptr;
}

} // namespace velnor
