/*
 * Searches a view tree depth first and runs the handlers its nodes carry. The driving functions
 * look a node up, check its kind and flags, and only then call its handler. They write nothing to
 * the nodes, so a changed state has to come from what the handlers do.
 */
#include "Platform/ViewNode.hpp"

namespace velnor {

namespace {

// Tests a parent before its children and stops at the first match; the result points into the tree
// and is valid only as long as that tree is.
template <typename Visit> const ViewNode* firstWhere(const ViewNode& node, const Visit& matches) {
    if (matches(node))
        return &node;
    for (const ViewNode& child : node.children)
        if (const ViewNode* found = firstWhere(child, matches))
            return found;
    return nullptr;
}

void collectTexts(const ViewNode& node, std::vector<std::string>& texts) {
    // Returning here skips the children too, so nothing below an invisible node is listed.
    if (node.invisible)
        return;
    for (const std::string* text : {&node.label, &node.text})
        if (!text->empty())
            texts.push_back(*text);
    for (const ViewNode& child : node.children)
        collectTexts(child, texts);
}

// Only the first node with the id is considered: if it is of another kind, a later one with the
// same id is not tried.
const ViewNode* usable(const ViewNode& root, std::string_view id, ViewNode::Kind kind) {
    const ViewNode* node = findNode(root, id);
    if (!node || node->kind != kind || !node->enabled || node->invisible)
        return nullptr;
    return node;
}

} // namespace

const ViewNode* findNode(const ViewNode& root, std::string_view id) {
    return firstWhere(root, [id](const ViewNode& node) { return node.id == id; });
}

std::vector<std::string> visibleTexts(const ViewNode& root) {
    std::vector<std::string> texts;
    collectTexts(root, texts);
    return texts;
}

bool pressNode(const ViewNode& root, std::string_view id) {
    const ViewNode* node = usable(root, id, ViewNode::Kind::button);
    if (!node)
        return false;
    if (node->action)
        node->action();
    return true;
}

bool typeInto(const ViewNode& root, std::string_view id, const std::string& text, std::string* shown) {
    const ViewNode* node = findNode(root, id);
    if (!node || (node->kind != ViewNode::Kind::field && node->kind != ViewNode::Kind::editor) ||
        !node->enabled || node->invisible)
        return false;
    std::string answer = node->onEdit ? node->onEdit(text) : text;
    if (shown)
        *shown = std::move(answer);
    return true;
}

bool submitField(const ViewNode& root, std::string_view id) {
    const ViewNode* node = usable(root, id, ViewNode::Kind::field);
    if (!node)
        return false;
    if (node->onSubmit)
        node->onSubmit();
    return true;
}

bool toggleNode(const ViewNode& root, std::string_view id) {
    const ViewNode* node = usable(root, id, ViewNode::Kind::toggle);
    if (!node)
        return false;
    // The handler gets the opposite of the drawn state; isOn itself stays, so two calls on one
    // tree with isOn false both send true.
    if (node->onToggle)
        node->onToggle(!node->isOn);
    return true;
}

bool chooseIn(const ViewNode& root, std::string_view id, const std::string& tag) {
    const ViewNode* node = findNode(root, id);
    if (!node || !node->enabled || node->invisible)
        return false;
    // Stays false for kinds without choices and for tags not on offer, so onChoose receives only
    // tags listed in the tree.
    bool known = false;
    if (node->kind == ViewNode::Kind::tabs) {
        for (const ViewNode& tab : node->children)
            known = known || tab.tag == tag;
    } else if (node->kind == ViewNode::Kind::picker || node->kind == ViewNode::Kind::menu) {
        for (const ViewNode::Choice& choice : node->choices)
            known = known || choice.tag == tag;
    }
    if (!known)
        return false;
    if (node->onChoose)
        node->onChoose(tag);
    return true;
}

bool pressReturn(const ViewNode& root) {
    const ViewNode* node = firstWhere(root, [](const ViewNode& candidate) {
        return candidate.kind == ViewNode::Kind::button && candidate.isDefault && !candidate.invisible;
    });
    // The first visible default button decides: when it is disabled, Return does nothing even if
    // an enabled default button follows.
    if (!node || !node->enabled)
        return false;
    if (node->action)
        node->action();
    return true;
}

} // namespace velnor
