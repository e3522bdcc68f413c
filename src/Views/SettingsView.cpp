#include "Views/SettingsView.hpp"

#include "Services/Settings/SettingsManager.hpp"

#include <algorithm>

namespace velnor {

SettingsView::SettingsView(Dependencies dependencies)
    : deps_(std::move(dependencies))
    , selectedTab_(deps_.initialTab)
    , recording_(deps_.settings, deps_.shortcutsSection)
    , model_(deps_.modelAvailable)
    , connection_(deps_.connection) {
    const auto known = [](std::string_view tag) {
        return std::ranges::any_of(tabs, [&](const Tab& tab) { return tab.tag == tag; });
    };
    if (!known(selectedTab_))
        selectedTab_ = std::string(tabs.front().tag);
    const auto redraw = [this](std::uint64_t) { changed(); };
    subscriptions_.push_back(recording_.revision().observe(redraw));
    subscriptions_.push_back(connection_.revision().observe(redraw));
}

SettingsView::~SettingsView() = default;

// The general tab's content. GeneralTab comes on its own branch; it is built here from
// deps_.settings and deps_.general, and until then the tab is an empty page.
ViewNode SettingsView::generalTabBody() {
    return ViewNode::column({});
}

ViewNode SettingsView::body() {
    std::vector<ViewNode> pages;
    for (const Tab& tab : tabs) {
        ViewNode page;
        if (tab.tag == "general")
            page = generalTabBody();
        else if (tab.tag == "recording")
            page = recording_.body();
        else if (tab.tag == "model")
            page = model_.body();
        else
            page = connection_.body();
        page.label = std::string(tab.label);
        page.symbol = std::string(tab.symbol);
        page.tag = std::string(tab.tag);
        pages.push_back(std::move(page));
    }
    ViewNode view{.kind = ViewNode::Kind::tabs, .children = std::move(pages)};
    view.id = std::string(tabsId);
    view.selection = selectedTab_;
    view.width = width;
    view.minHeight = height;
    view.onChoose = [weak = self_.weak()](const std::string& tag) {
        if (SettingsView* self = weak.get())
            self->select(tag);
    };
    return view;
}

void SettingsView::select(const std::string& tag) {
    if (tag == selectedTab_ || std::ranges::none_of(tabs, [&](const Tab& tab) { return tab.tag == tag; }))
        return;
    selectedTab_ = tag;
    changed();
}

void SettingsView::appear() {
    if (deps_.fetchPublicConfig)
        spawn(deps_.mainQueue, refresh(self_.weak(), deps_.fetchPublicConfig));
}

Task<void> SettingsView::refresh(Weak weak, std::function<Task<PublicConfigWithServer>()> fetch) {
    std::optional<PublicConfigWithServer> answer;
    try {
        answer = co_await fetch();
    } catch (...) {
        // Nothing is shown, logged or stored: what was remembered earlier stays.
    }
    SettingsView* self = weak.get();
    if (!self || !answer)
        co_return;
    self->deps_.settings.rememberPublicConfig(answer->config, answer->serverURL);
}

} // namespace velnor
