/*
 * Builds the recording settings as a column of sections, reading the settings at each body() call.
 * A toggle writes straight into its setting; the constructor's subscriptions then report the
 * change through changed(), as they do for a change made elsewhere. The shortcuts section is
 * optional and comes first, and the call detection warnings appear only while a problem is
 * flagged.
 */
#include "Views/RecordingTab.hpp"

#include "Services/Settings/SettingsManager.hpp"
#include "Views/ShortcutsSection.hpp"

namespace velnor {

namespace {

// `setting` is captured by reference and written when the user clicks, long after this returns, so
// it must outlive the node. `isOn` is only a snapshot taken at drawing.
ViewNode toggle(std::string_view id, std::string title, Setting<bool>& setting) {
    ViewNode node{.kind = ViewNode::Kind::toggle, .text = std::move(title)};
    node.id = std::string(id);
    node.isOn = setting.get();
    node.onToggle = [&setting](bool on) { setting.set(on); };
    return node;
}

ViewNode warning(std::string_view text) {
    return ViewNode::row(
        {ViewNode::image("exclamationmark.triangle.fill", ViewNode::Font::body, ViewNode::Tint::orange),
         ViewNode::styledText(std::string(text), ViewNode::Font::body, ViewNode::Tint::orange)},
        6);
}

} // namespace

// `shortcuts` may be null: the tab then has neither its section nor its subscription.
RecordingTab::RecordingTab(SettingsManager& settings, ShortcutsSection* shortcuts)
    : settings_(settings)
    , shortcuts_(shortcuts) {
    // Generic because the observed values differ in type: the settings publish bool, the shortcuts
    // section its revision. The value is ignored, since body() reads the current ones itself.
    auto redraw = [this](const auto&) { changed(); };
    // Holds every setting that body() reads. One shown there but left out here would keep its old
    // look when changed from outside the tab.
    for (Setting<bool>* setting :
         {&settings_.autoRecordEnabled(), &settings_.autoStopEnabled(), &settings_.watchZoom(),
          &settings_.watchTelemost(), &settings_.watchMeet(), &settings_.watchTeams(),
          &settings_.watchDiscord(), &settings_.callDetectionAccessibilityMissing(),
          &settings_.callDetectionAutomationDenied()})
        subscriptions_.push_back(setting->observe(redraw));
    if (shortcuts_)
        subscriptions_.push_back(shortcuts_->revision().observe(redraw));
}

RecordingTab::~RecordingTab() = default;

ViewNode RecordingTab::body() {
    std::vector<ViewNode> sections;
    if (shortcuts_)
        sections.push_back(shortcuts_->body());
    const bool accessibilityMissing = settings_.callDetectionAccessibilityMissing().get();
    const bool automationDenied = settings_.callDetectionAutomationDenied().get();
    // With neither flag set the section is left out entirely, so no empty heading remains. With
    // only `automationDenied` set it holds a single row.
    if (accessibilityMissing || automationDenied) {
        std::vector<ViewNode> warnings;
        if (accessibilityMissing)
            warnings.push_back(warning(accessibilityWarning));
        if (automationDenied)
            warnings.push_back(warning(automationWarning));
        sections.push_back(ViewNode{.kind = ViewNode::Kind::section,
                                    .label = "Детекция звонков",
                                    .children = std::move(warnings),
                                    .id = std::string(Ids::detection)});
    }
    sections.push_back(ViewNode{
        .kind = ViewNode::Kind::section,
        .label = "Автоматизация",
        .children = {toggle(Ids::autoRecord, "Авто-старт при звонке", settings_.autoRecordEnabled()),
                     toggle(Ids::autoStop, "Авто-стоп при выходе из звонка", settings_.autoStopEnabled())}});
    sections.push_back(
        ViewNode{.kind = ViewNode::Kind::section,
                 .label = "Отслеживаемые приложения",
                 .children = {toggle(Ids::watchZoom, "Zoom", settings_.watchZoom()),
                              toggle(Ids::watchTelemost, "Яндекс.Телемост", settings_.watchTelemost()),
                              toggle(Ids::watchMeet, "Google Meet", settings_.watchMeet()),
                              toggle(Ids::watchTeams, "Microsoft Teams", settings_.watchTeams()),
                              toggle(Ids::watchDiscord, "Discord", settings_.watchDiscord())}});
    return ViewNode::column(std::move(sections), 16);
}

} // namespace velnor
