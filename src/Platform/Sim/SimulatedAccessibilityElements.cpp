/*
 * Answers accessibility calls from a tree held in memory. An element wraps a node that carries
 * only a pid and indices; the field's data is looked up in applications_ when a call needs it,
 * which works because windows and fields are only ever appended. Attribute calls take the lock,
 * resolve the node, wait out a hung application and only then look at the field. Written selected
 * text and typed text both end in replaceSelection(), so they move the caret alike.
 */
#include "Platform/Sim/SimulatedAccessibilityElements.hpp"

#include "Support/Executor.hpp"
#include "Support/IcuText.hpp"

#include <algorithm>
#include <functional>

namespace velnor::sim {

namespace {

// Replaces the selected part and leaves an empty selection behind the inserted text. The text is
// converted to ICU form because selections count UTF-16 units, not bytes. For example, "hello"
// with selection {1, 3} and replacement "a" becomes "hao" with selection {2, 0}.
void replaceSelection(SimulatedAccessibilityElements::Field& field, const std::string& replacement) {
    icu::UnicodeString text = icutext::toIcu(field.text);
    const icu::UnicodeString inserted = icutext::toIcu(replacement);
    // A selection starting past the end is pulled back to it, so location 9 in a text of 5 units
    // appends at 5 and the caret stays inside the text. The length needs no such step, since ICU's
    // replace() pins it to what is left.
    const auto start =
        static_cast<std::int32_t>(std::min<std::int64_t>(field.selection.location, text.length()));
    text.replace(start, static_cast<std::int32_t>(field.selection.length), inserted);
    field.text = icutext::fromIcu(text);
    field.selection = {start + inserted.length(), 0};
}

} // namespace

// An element of the tree: the system-wide element, a window or a field.
struct SimulatedAccessibilityElements::Node final : AXElement::Node {
    enum class Kind { systemWide, window, field };
    Node(Kind kind, std::int32_t pid, std::size_t window, std::size_t field)
        : kind(kind)
        , pid(pid)
        , window(window)
        , field(field) {}
    // The kind decides which of the other members mean something: none for the system-wide
    // element, pid and window for a window, all three for a field.
    Kind kind;
    std::int32_t pid;
    std::size_t window;
    std::size_t field;
    // Written under the tree's lock.
    mutable double timeout = defaultMessagingTimeout;
};

struct SimulatedAccessibilityElements::Application {
    struct Window {
        std::shared_ptr<Node> node;
        std::vector<std::pair<std::shared_ptr<Node>, Field>> fields;
    };
    std::vector<Window> windows;
    bool hangs = false;
};

SimulatedAccessibilityElements::SimulatedAccessibilityElements(std::function<void(Duration)> passTime,
                                                               Executor& main)
    : passTime_(std::move(passTime))
    , main_(main)
    , systemWide_(std::make_shared<Node>(Node::Kind::systemWide, 0, 0, 0)) {}

SimulatedAccessibilityElements::~SimulatedAccessibilityElements() = default;

SimulatedAccessibilityElements::FieldRef
SimulatedAccessibilityElements::addField(std::int32_t pid, std::size_t window, Field field) {
    std::lock_guard lock(mutex_);
    Application& application = applications_[pid];
    // Windows are reached by index, so gaps are filled: asking for window 2 of a new application
    // makes windows 0, 1 and 2, the first two without fields. The size before each insertion is
    // the new window's index.
    while (application.windows.size() <= window)
        application.windows.push_back(
            {std::make_shared<Node>(Node::Kind::window, pid, application.windows.size(), 0), {}});
    auto& fields = application.windows[window].fields;
    fields.emplace_back(std::make_shared<Node>(Node::Kind::field, pid, window, fields.size()),
                        std::move(field));
    return {pid, window, fields.size() - 1};
}

// The change runs under the lock, so it must not call back into the tree. A ref that names no
// added field makes at() throw std::out_of_range.
void SimulatedAccessibilityElements::update(const FieldRef& ref, const std::function<void(Field&)>& change) {
    std::lock_guard lock(mutex_);
    change(applications_.at(ref.pid).windows.at(ref.window).fields.at(ref.field).second);
}

SimulatedAccessibilityElements::Field SimulatedAccessibilityElements::field(const FieldRef& ref) const {
    std::lock_guard lock(mutex_);
    return applications_.at(ref.pid).windows.at(ref.window).fields.at(ref.field).second;
}

// The ref is stored unchecked and must name an added field, because later reads of the focus
// resolve it with at().
void SimulatedAccessibilityElements::focus(const FieldRef& ref) {
    std::lock_guard lock(mutex_);
    focused_ = ref;
    frontmost_ = ref.pid;
}

void SimulatedAccessibilityElements::focusApplication(std::optional<std::int32_t> pid) {
    std::lock_guard lock(mutex_);
    focused_.reset();
    frontmost_ = pid;
}

// The ref is applied, and the lock taken, only when the task runs on main_. The task holds a plain
// pointer to the tree, which must still exist by then.
void SimulatedAccessibilityElements::focusAfter(Duration after, const FieldRef& ref) {
    main_.postAfter(after, [this, ref] { focus(ref); });
}

void SimulatedAccessibilityElements::setHangs(std::int32_t pid, bool hangs) {
    std::lock_guard lock(mutex_);
    // Creates the entry when the pid is new, so an application can be set to hang before it has
    // any field.
    applications_[pid].hangs = hangs;
}

void SimulatedAccessibilityElements::failFocusedElement(int status) {
    std::lock_guard lock(mutex_);
    focusedElementFailure_ = status;
}

void SimulatedAccessibilityElements::failPidReads(bool fail) {
    std::lock_guard lock(mutex_);
    pidReadsFail_ = fail;
}

// Gives null for an element without a node or with a node of another implementation; the callers
// turn that into illegalArgument.
const SimulatedAccessibilityElements::Node*
SimulatedAccessibilityElements::nodeOf(const AXElement& element) const {
    return dynamic_cast<const Node*>(element.node());
}

SimulatedAccessibilityElements::Field& SimulatedAccessibilityElements::fieldOf(const Node& node) {
    return applications_.at(node.pid).windows.at(node.window).fields.at(node.field).second;
}

// The system-wide element hangs with the application that holds the focus, and cannot hang when
// nothing is focused. Expects the lock to be held and returns with it held, but may release it in
// between, so callers must look up fields only after this call.
bool SimulatedAccessibilityElements::hangs(const Node& node, std::unique_lock<std::mutex>& lock) {
    std::int32_t pid = node.pid;
    if (node.kind == Node::Kind::systemWide) {
        if (!focused_)
            return false;
        pid = focused_->pid;
    }
    const auto application = applications_.find(pid);
    if (application == applications_.end() || !application->second.hangs)
        return false;
    // The time-out is the one of the element asked, not of the application: a field set to 0.5
    // waits 0.5 s while its neighbour still waits 6 s. It is copied while the lock protects it.
    const double timeout = node.timeout;
    lock.unlock();
    // Time passes without the lock, since moving it on may run tasks that need the tree, such as a
    // focus change from focusAfter(). The call counts as hung even if the application recovers
    // meanwhile.
    passTime_(seconds(timeout));
    lock.lock();
    return true;
}

AXElement SimulatedAccessibilityElements::systemWide() {
    return AXElement(systemWide_);
}

int SimulatedAccessibilityElements::setMessagingTimeout(const AXElement& element, double seconds) {
    std::lock_guard lock(mutex_);
    const Node* node = nodeOf(element);
    if (!node || seconds < 0)
        return AXStatus::illegalArgument;
    // Zero restores the default: setting 0.25 and then 0 leaves 6 s. The value sits on the node,
    // so it holds for each element that wraps the same node.
    node->timeout = seconds == 0 ? defaultMessagingTimeout : seconds;
    return AXStatus::success;
}

AXRead SimulatedAccessibilityElements::copyAttribute(const AXElement& element, std::string_view attribute) {
    std::unique_lock lock(mutex_);
    const Node* node = nodeOf(element);
    if (!node)
        return {AXStatus::illegalArgument, {}};
    if (hangs(*node, lock))
        return {AXStatus::cannotComplete, {}};
    if (node->kind == Node::Kind::systemWide) {
        if (attribute != "AXFocusedUIElement")
            return {AXStatus::attributeUnsupported, {}};
        // A scripted failure comes before the focus is looked at, so it is reported even when
        // nothing is focused.
        if (focusedElementFailure_ != 0)
            return {focusedElementFailure_, {}};
        if (!focused_)
            return {AXStatus::noValue, {}};
        // Hands out the stored node rather than a new one, which keeps hash() the same across
        // reads.
        return {AXStatus::success, AXElement(applications_.at(focused_->pid)
                                                 .windows.at(focused_->window)
                                                 .fields.at(focused_->field)
                                                 .first)};
    }
    Application& application = applications_.at(node->pid);
    if (node->kind == Node::Kind::window)
        return {AXStatus::attributeUnsupported, {}};
    const Field& field = application.windows.at(node->window).fields.at(node->field).second;
    if (attribute == "AXSubrole") {
        switch (field.subrole) {
        case Subrole::secure:
            return {AXStatus::success, std::string("AXSecureTextField")};
        case Subrole::plain:
            return {AXStatus::success, std::string("AXSearchField")};
        case Subrole::absent:
            return {AXStatus::noValue, {}};
        case Subrole::unsupported:
            return {AXStatus::attributeUnsupported, {}};
        case Subrole::refused:
            return {AXStatus::apiDisabled, {}};
        }
    }
    if (attribute == "AXWindow")
        return {AXStatus::success, AXElement(application.windows.at(node->window).node)};
    if (attribute == "AXSelectedTextRange")
        return {AXStatus::success, field.selection};
    // Counts UTF-16 units, to match the selection: a letter followed by an emoji that needs a
    // surrogate pair gives 1 + 2 = 3.
    if (attribute == "AXNumberOfCharacters")
        return {AXStatus::success, std::int64_t{icutext::toIcu(field.text).length()}};
    if (attribute == "AXValue")
        return {AXStatus::success, field.text};
    return {AXStatus::attributeUnsupported, {}};
}

AXRead SimulatedAccessibilityElements::copyParameterizedAttribute(const AXElement& element,
                                                                  std::string_view attribute,
                                                                  const AXValue& parameter) {
    std::unique_lock lock(mutex_);
    const Node* node = nodeOf(element);
    if (!node)
        return {AXStatus::illegalArgument, {}};
    if (hangs(*node, lock))
        return {AXStatus::cannotComplete, {}};
    if (node->kind != Node::Kind::field || attribute != "AXStringForRange")
        return {AXStatus::parameterizedAttributeUnsupported, {}};
    const Field& field = fieldOf(*node);
    // Only reading by range is refused here; "AXValue" still answers the whole text.
    if (!field.charactersReadable)
        return {AXStatus::parameterizedAttributeUnsupported, {}};
    const auto* range = std::get_if<AXTextRange>(&parameter);
    const icu::UnicodeString text = icutext::toIcu(field.text);
    // The range must lie wholly inside the text. With 5 units, {2, 3} passes, {5, 0} gives an
    // empty string and {3, 3} is refused. These checks also make the narrowing casts below fit.
    if (!range || range->location < 0 || range->length < 0 || range->location + range->length > text.length())
        return {AXStatus::illegalArgument, {}};
    return {AXStatus::success,
            icutext::fromIcu(text.tempSubString(static_cast<std::int32_t>(range->location),
                                                static_cast<std::int32_t>(range->length)))};
}

std::pair<int, bool> SimulatedAccessibilityElements::isAttributeSettable(const AXElement& element,
                                                                         std::string_view attribute) {
    std::unique_lock lock(mutex_);
    const Node* node = nodeOf(element);
    if (!node)
        return {AXStatus::illegalArgument, false};
    if (hangs(*node, lock))
        return {AXStatus::cannotComplete, false};
    // The system-wide element and windows answer a successful "no" rather than an error.
    if (node->kind != Node::Kind::field)
        return {AXStatus::success, false};
    const Field& field = fieldOf(*node);
    return {AXStatus::success, attribute == "AXSelectedText" && field.settable};
}

int SimulatedAccessibilityElements::setAttribute(const AXElement& element, std::string_view attribute,
                                                 const AXValue& value) {
    std::unique_lock lock(mutex_);
    const Node* node = nodeOf(element);
    if (!node)
        return AXStatus::illegalArgument;
    if (hangs(*node, lock))
        return AXStatus::cannotComplete;
    const auto* replacement = std::get_if<std::string>(&value);
    if (node->kind != Node::Kind::field || attribute != "AXSelectedText" || !replacement)
        return AXStatus::attributeUnsupported;
    Field& field = fieldOf(*node);
    // Comes before the scripted write behaviour, so a field that is not settable never changes
    // here, even with errorButLands.
    if (!field.settable)
        return AXStatus::cannotComplete;
    // For lies and errorButLands the status contradicts what happened to the text, so a caller
    // learns the outcome only by reading the field back.
    switch (field.write) {
    case Write::normal:
        replaceSelection(field, *replacement);
        return AXStatus::success;
    case Write::cannotComplete:
        return AXStatus::cannotComplete;
    case Write::lies:
        return AXStatus::success;
    case Write::errorButLands:
        replaceSelection(field, *replacement);
        return AXStatus::failure;
    }
    return AXStatus::failure;
}

bool SimulatedAccessibilityElements::typeIntoFocus(std::int32_t pid, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!focused_)
        return false;
    Field& field =
        applications_.at(focused_->pid).windows.at(focused_->window).fields.at(focused_->field).second;
    // Either process may receive the typing. For a field of application 10 owned by helper 20,
    // pids 10 and 20 both land and 30 does not; without an owner only 10 does. Neither settable
    // nor write is consulted, as they govern attribute writes.
    if (field.ownerPid.value_or(focused_->pid) != pid && focused_->pid != pid)
        return false;
    replaceSelection(field, text);
    return true;
}

std::pair<int, std::int32_t> SimulatedAccessibilityElements::pid(const AXElement& element) {
    std::unique_lock lock(mutex_);
    const Node* node = nodeOf(element);
    if (!node || node->kind == Node::Kind::systemWide)
        return {AXStatus::illegalArgument, 0};
    if (pidReadsFail_)
        return {AXStatus::failure, 0};
    if (node->kind == Node::Kind::field) {
        const Field& field = fieldOf(*node);
        // A field with its own owner reports that process, so its pid can differ from that of the
        // window around it.
        return {AXStatus::success, field.ownerPid.value_or(node->pid)};
    }
    return {AXStatus::success, node->pid};
}

// Uses the node's address, which stays the same because the tree keeps the node. It touches no
// tree state and so takes no lock.
std::size_t SimulatedAccessibilityElements::hash(const AXElement& element) {
    return std::hash<const void*>{}(element.node());
}

std::optional<std::int32_t> SimulatedAccessibilityElements::frontmostApplicationPid() {
    std::lock_guard lock(mutex_);
    return frontmost_;
}

} // namespace velnor::sim
