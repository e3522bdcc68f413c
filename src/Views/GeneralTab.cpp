/*
 * Builds the general settings page as a tree of view nodes and keeps it current. The constructor
 * subscribes to the settings, the server-recognition flag and the revisions of the nested
 * sections, and their changes lead to changed(); body() then builds a new tree from the values
 * held at that moment. Dictation state takes a longer path: it goes to the dictation section,
 * whose own revision brings the redraw. User edits travel back through callbacks stored in the
 * nodes. The observer of application activation lives only between appear() and disappear().
 */
#include "Views/GeneralTab.hpp"

#include "Platform/BundleInfo.hpp"
#include "Platform/ShellWindow.hpp"
#include "Services/Settings/AudioRetention.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Support/NotificationCenter.hpp"
#include "Views/LaunchAtLoginSection.hpp"
#include "Views/RecordingsFolderRow.hpp"
#include "Views/RecordingsFolderRowBody.hpp"
#include "Views/SupportRequestBox.hpp"

#include <algorithm>
#include <utility>

namespace velnor {

namespace {

using Tint = ViewNode::Tint;

ViewNode section(std::string title, std::vector<ViewNode> rows) {
    return ViewNode{.kind = ViewNode::Kind::section, .label = std::move(title), .children = std::move(rows)};
}

// Takes the node by value, so a caption built in place can get its id inside a larger expression.
ViewNode withId(ViewNode node, std::string_view id) {
    node.id = std::string(id);
    return node;
}

} // namespace

// The nested sections are built from deps_, not from the parameter, which has already been moved
// from. This relies on deps_ being declared before them in the class, since members are
// initialized in declaration order.
GeneralTab::GeneralTab(Dependencies dependencies)
    : deps_(std::move(dependencies))
    , launchAtLogin_(std::make_unique<LaunchAtLoginSection>(deps_.launchAtLogin, deps_.notifications))
    , dictation_(std::make_unique<DictationSettingsSection>(deps_.dictation))
    , recordingsFolder_(std::make_unique<RecordingsFolderRow>(deps_.storage, deps_.dialogs, deps_.mainQueue))
    , support_(std::make_unique<SupportRequestBox>(deps_.mainQueue, deps_.serverClient, deps_.appVersion)) {
    // The parameter is generic because the observed values differ in type: optional text, flags,
    // revision counters. The new value is ignored, as body() reads everything again.
    auto redraw = [this](const auto&) { changed(); };
    auto& settings = deps_.settings;
    subscriptions_.push_back(settings.userName().observeChanges(redraw));
    subscriptions_.push_back(settings.selectedMicrophone().observeChanges(redraw));
    subscriptions_.push_back(settings.audioRetention().observeChanges(redraw));
    subscriptions_.push_back(settings.audioRetentionNoticePending().observeChanges(redraw));
    subscriptions_.push_back(deps_.serverAsrEnabled.observeChanges(redraw));
    subscriptions_.push_back(launchAtLogin_->revision().observeChanges(redraw));
    subscriptions_.push_back(dictation_->revision().observeChanges(redraw));
    subscriptions_.push_back(support_->revision().observeChanges(redraw));
    recordingsFolder_->setOnChange([this] { changed(); });
    // Reacts to the closing of any shell window, not just the one showing this tab: the window
    // argument is ignored.
    subscriptions_.push_back(ShellWindow::observeAnyWillClose([this](ShellWindow&) {
        dictation_->windowWillClose();
        changed();
    }));
    // The stream gives its current value first, then every new one.
    subscriptions_.push_back(deps_.dictationState.sink(
        [this](const DictationController::State& state) { dictation_->dictationStateArrived(state); }));
}

// The callbacks capture this, so they are detached before the members are destroyed. Otherwise a
// late change from a section could call into a half-destroyed tab. The folder row's callback is
// not a subscription and has to be cleared separately.
GeneralTab::~GeneralTab() {
    subscriptions_.clear();
    activation_ = Subscription();
    recordingsFolder_->setOnChange(nullptr);
}

// Version "1.4" with build "27" gives "1.4 (сборка 27)"; a missing key becomes "?", so the text is
// never empty.
std::string GeneralTab::appVersion(const BundleInfo& info) {
    return info.string(InfoKey::shortVersion).value_or("?") + " (сборка " +
           info.string(InfoKey::bundleVersion).value_or("?") + ")";
}

// The returned view points to a string literal, so it stays valid for the whole run.
std::string_view GeneralTab::storageAudioNote(bool serverRecognition) {
    return serverRecognition ? "Аудио отправляется на ваш сервер для распознавания."
                             : "Аудио сохраняется локально, на сервер не отправляется.";
}

void GeneralTab::appear() {
    dictation_->appear();
    launchAtLogin_->appear();
    recordingsFolder_->appear();
    // Permissions can be changed in System Settings while the application is in the background, so
    // they are read again each time it becomes active.
    activation_ =
        deps_.notifications.addObserver(std::string(didBecomeActiveNotification), nullptr,
                                        [this](const Notification&) { dictation_->refreshPermissions(); });
    changed();
}

void GeneralTab::disappear() {
    // Dropped first, so that an activation no longer reaches the dictation section once it is told
    // to disappear.
    activation_ = Subscription();
    dictation_->disappear();
    launchAtLogin_->disappear();
    recordingsFolder_->disappear();
    changed();
}

ViewNode GeneralTab::userSection() {
    ViewNode field{.kind = ViewNode::Kind::field,
                   .text = deps_.settings.userName().get(),
                   .label = "Имя (метка спикера)"};
    field.id = std::string(Ids::userName);
    field.placeholder = "Например, Алекс";
    // Stored as typed: the name is trimmed only where it is used.
    field.onEdit = [&settings = deps_.settings](const std::string& text) {
        settings.userName().set(text);
        return text;
    };
    return section("Пользователь",
                   {ViewNode::column({ViewNode::styledText("Имя (метка спикера)"), std::move(field)}, 6)});
}

ViewNode GeneralTab::audioSection() {
    auto& setting = deps_.settings.selectedMicrophone();
    const auto selected = setting.get();
    ViewNode picker{.kind = ViewNode::Kind::picker, .label = "Микрофон"};
    picker.id = std::string(Ids::microphone);
    // The system's default has the empty tag: device identifiers are never empty.
    picker.choices.push_back({"", "По умолчанию"});
    for (const auto& device : deps_.microphones)
        picker.choices.push_back({device.uniqueID, device.name});
    // No stored choice selects the empty tag, the default entry. An absent device's identifier is
    // still passed on, though no entry in the list matches it.
    picker.selection = selected.value_or("");
    picker.onChoose = [&setting](const std::string& tag) {
        // The reverse mapping: choosing the default passes "" and stores no value, while "mic-1"
        // is stored as "mic-1".
        setting.set(tag.empty() ? std::nullopt : std::optional<std::string>(tag));
    };
    std::vector<ViewNode> rows{std::move(picker)};
    // Comparing with an empty optional gives false, so present is also false when nothing is
    // selected. The warning below therefore checks the selection first.
    const bool present = std::ranges::any_of(
        deps_.microphones, [&](const CaptureDeviceInfo& device) { return device.uniqueID == selected; });
    // The setting keeps the absent device, so the choice comes back with it.
    if (selected && !selected->empty() && !present)
        rows.push_back(withId(ViewNode::caption(std::string(missingMicrophoneText), Tint::orange),
                              Ids::microphoneMissing));
    rows.push_back(ViewNode{.kind = ViewNode::Kind::labeledValue, .text = "Русский", .label = "Язык записи"});
    rows.push_back(ViewNode::caption("Встроенная модель GigaAM распознаёт русскую речь.", Tint::secondary));
    return section("Аудио", std::move(rows));
}

ViewNode GeneralTab::permissionsSection() {
    // The button only posts a notification; opening the window is left to whoever observes it.
    ViewNode button = ViewNode::button("Разрешения…", true, [&center = deps_.notifications] {
        center.post(std::string(openPermissionsWindowNotification));
    });
    button.id = std::string(Ids::permissions);
    return section(
        "Разрешения",
        {std::move(button),
         ViewNode::caption("Микрофон, запись системного звука, Универсальный доступ, уведомления: что "
                           "выдано и чего не хватает.",
                           Tint::secondary)});
}

ViewNode GeneralTab::storageSection() {
    auto& settings = deps_.settings;
    // Read once, so the picker's selection and the explanation under it describe the same choice.
    const auto retention = settings.audioRetention().get();
    ViewNode picker{.kind = ViewNode::Kind::picker, .label = "Хранить аудио"};
    picker.id = std::string(Ids::retention);
    for (const auto choice : allAudioRetentions)
        picker.choices.push_back({std::string(id(choice)), std::string(title(choice))});
    picker.selection = std::string(id(retention));
    picker.onChoose = [&settings](const std::string& tag) {
        // A tag that does not parse leaves the setting as it was.
        if (auto choice = audioRetentionFromString(tag))
            settings.audioRetention().set(*choice);
    };
    std::vector<ViewNode> rows{
        std::move(picker),
        withId(ViewNode::caption(explanation(retention), Tint::secondary), Ids::retentionExplanation)};
    // The notice and its button exist only while this flag is set. The constructor observes the
    // flag, so a change to it redraws the page.
    if (settings.audioRetentionNoticePending().get()) {
        ViewNode acknowledge =
            ViewNode::button("Понятно", true, [&settings] { settings.acknowledgeAudioRetentionNotice(); });
        acknowledge.id = std::string(Ids::retentionAcknowledge);
        acknowledge.small = true;
        rows.push_back(
            ViewNode::row({withId(ViewNode::caption(audioRetentionMigrationNotice(
                                                        settings.audioRetentionGraceUntil(), deps_.timeZone),
                                                    Tint::orange),
                                  Ids::retentionNotice),
                           ViewNode::spacer(), std::move(acknowledge)}));
    }
    rows.push_back(withId(
        ViewNode::caption(std::string(storageAudioNote(deps_.serverAsrEnabled.get())), Tint::secondary),
        Ids::audioNote));
    rows.push_back(recordingsFolderRowBody(*recordingsFolder_));
    return section("Хранение", std::move(rows));
}

ViewNode GeneralTab::aboutSection() {
    ViewNode version{.kind = ViewNode::Kind::labeledValue,
                     .text = deps_.appVersion,
                     .label = "Версия",
                     .tint = Tint::secondary};
    version.id = std::string(Ids::version);
    std::vector<ViewNode> rows{std::move(version)};
    // The updates block is optional; without it the section holds just the version row.
    if (deps_.updatesSection)
        rows.push_back(deps_.updatesSection());
    return section("О программе", std::move(rows));
}

// The order of this list is the order on the page. The nested sections are members, so their state
// survives each rebuild of the tree.
ViewNode GeneralTab::body() {
    ViewNode form =
        ViewNode::column({userSection(), launchAtLogin_->body(), audioSection(), permissionsSection(),
                          dictation_->body(), storageSection(), support_->body(), aboutSection()});
    return form;
}

} // namespace velnor
