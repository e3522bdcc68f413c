/*
 * Draws the login item from the model and keeps no copy of its state. A click goes to the model
 * through setEnabled(), and what the model then publishes as status or error moves the revision,
 * after which body() reads everything anew. The model is observed for the section's whole life,
 * the application's activation only between appear() and disappear().
 */
#include "Views/LaunchAtLoginSection.hpp"

#include "Services/Settings/LaunchAtLogin.hpp"
#include "Support/NotificationCenter.hpp"

namespace velnor {

LaunchAtLoginSection::LaunchAtLoginSection(LaunchAtLogin& model, NotificationCenter& center)
    : model_(model)
    , center_(center) {
    subscriptions_.push_back(model_.status().observe([this](LoginItemStatus) { changed(); }));
    subscriptions_.push_back(
        model_.errorText().observe([this](const std::optional<std::string>&) { changed(); }));
}

LaunchAtLoginSection::~LaunchAtLoginSection() = default;

void LaunchAtLoginSection::appear() {
    // An activation while the section was off screen reached no observer, so the state is read
    // once here before listening starts.
    model_.refresh();
    // Posted on the main queue's thread: the observer runs where it is posted.
    activation_ = center_.addObserver(std::string(didBecomeActiveNotification), nullptr,
                                      [this](const Notification&) { model_.refresh(); });
}

void LaunchAtLoginSection::disappear() {
    activation_.reset();
}

ViewNode LaunchAtLoginSection::body() const {
    std::vector<ViewNode> rows;
    ViewNode toggle{.kind = ViewNode::Kind::toggle, .text = "Запускать Velnor при входе в систему"};
    toggle.id = std::string(Ids::toggle);
    toggle.isOn = model_.isOn();
    // Captures the model rather than the section, so a node still held after the section is
    // destroyed does not call into it.
    toggle.onToggle = [&model = model_](bool on) { model.setEnabled(on); };
    rows.push_back(std::move(toggle));
    if (model_.needsApproval()) {
        rows.push_back(ViewNode::caption("Разрешите в Системных настройках → Основные → Объекты входа",
                                         ViewNode::Tint::orange));
        rows.push_back(ViewNode::button("Открыть «Объекты входа»", true, [&model = model_] {
                           model.openSystemSettings();
                       }).withId(std::string(Ids::openSettings)));
    } else {
        rows.push_back(ViewNode::caption("Velnor должен работать, чтобы заметить звонок и начать запись.",
                                         ViewNode::Tint::secondary));
    }
    // Independent of the approval branch: a failure can stand below either the hint or the
    // footnote.
    if (auto error = model_.errorText().get())
        rows.push_back(ViewNode::caption(*error, ViewNode::Tint::red).withId(std::string(Ids::error)));
    return ViewNode{.kind = ViewNode::Kind::section, .label = "Запуск", .children = std::move(rows)};
}

} // namespace velnor
