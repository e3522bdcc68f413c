/*
 * Assembles the tabbed settings view and tells tabs when they come on and go off screen. appear(),
 * disappear() and select() share onScreen_ and selectedTab_, so that a tab's appearance is paired
 * with its disappearance. Revisions of the tabs and the updates section feed the view's own
 * revision, which asks for a redraw.
 */
#include "Views/SettingsView.hpp"

#include "Services/Settings/SettingsManager.hpp"
#include "Views/ShortcutsSection.hpp"

#include <algorithm>

namespace velnor {
namespace {

// The closure keeps a bare pointer to the updates section. It stays valid because the view
// declares updates_ before general_, so the section is built first and destroyed last.
GeneralTab::Dependencies withUpdates(GeneralTab::Dependencies general, UpdatesSection* updates) {
    if (updates)
        general.updatesSection = [updates] { return updates->body(); };
    return general;
}

} // namespace

// The initialisers read deps_, not the parameter, which has been moved from by then.
SettingsView::SettingsView(Dependencies dependencies)
    : deps_(std::move(dependencies))
    , selectedTab_(deps_.initialTab)
    , updates_(deps_.updates ? std::make_unique<UpdatesSection>(*deps_.updates, deps_.mainQueue) : nullptr)
    , general_(std::make_unique<GeneralTab>(withUpdates(deps_.general, updates_.get())))
    , recording_(deps_.settings, deps_.shortcutsSection)
    , model_(deps_.modelAvailable)
    , connection_(deps_.connection) {
    const auto known = [](std::string_view tag) {
        return std::ranges::any_of(tabs, [&](const Tab& tab) { return tab.tag == tag; });
    };
    // An unknown initial tag falls back to the first tab, "general", so selectedTab_ always names
    // an existing one.
    if (!known(selectedTab_))
        selectedTab_ = std::string(tabs.front().tag);
    const auto redraw = [this](std::uint64_t) { changed(); };
    subscriptions_.push_back(general_->revision().observe(redraw));
    if (updates_)
        subscriptions_.push_back(updates_->revision().observe(redraw));
    subscriptions_.push_back(recording_.revision().observe(redraw));
    subscriptions_.push_back(connection_.revision().observe(redraw));
}

SettingsView::~SettingsView() {
    // A capture still running lifts the window's pause on the way out.
    if (onScreen_)
        tabDisappeared(selectedTab_);
    // revision_ is declared after subscriptions_ and is destroyed before it. Clearing here ends
    // the observers while the counter they write to still exists.
    subscriptions_.clear();
}

ViewNode SettingsView::body() {
    std::vector<ViewNode> pages;
    for (const Tab& tab : tabs) {
        ViewNode page;
        if (tab.tag == "general")
            page = general_->body();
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
    // The drawn tree may outlive the view, so a late choice finds an empty token and does nothing.
    view.onChoose = [weak = self_.weak()](const std::string& tag) {
        if (SettingsView* self = weak.get())
            self->select(tag);
    };
    return view;
}

void SettingsView::select(const std::string& tag) {
    if (tag == selectedTab_ || std::ranges::none_of(tabs, [&](const Tab& tab) { return tab.tag == tag; }))
        return;
    // The old tab is told before selectedTab_ changes, the new one after. Off screen only the
    // selection moves, and appear() informs the tab later.
    if (onScreen_)
        tabDisappeared(selectedTab_);
    selectedTab_ = tag;
    if (onScreen_)
        tabAppeared(selectedTab_);
    changed();
}

void SettingsView::tabAppeared(std::string_view tag) {
    if (tag == "general")
        general_->appear();
}

void SettingsView::tabDisappeared(std::string_view tag) {
    if (tag == "general")
        general_->disappear();
    else if (tag == "recording" && deps_.shortcutsSection)
        deps_.shortcutsSection->disappear();
}

void SettingsView::disappear() {
    if (!onScreen_)
        return;
    onScreen_ = false;
    tabDisappeared(selectedTab_);
}

void SettingsView::appear() {
    if (!onScreen_) {
        onScreen_ = true;
        tabAppeared(selectedTab_);
    }
    // Outside the check above: a repeated appear() does not notify the tab again but does start
    // another refresh.
    if (deps_.fetchPublicConfig)
        spawn(deps_.mainQueue, refresh(self_.weak(), deps_.fetchPublicConfig));
}

// Static, with the token and the fetch function copied into the coroutine, so the request can
// finish after the view is gone. The token is tested only after the wait, when the view is about
// to be used.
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
