/*
 * Answers keychain calls from a list of items in memory. The four operations take the mutex and
 * then ask gate, which logs the call and may end it with an injected status, a parameter error or
 * the answer to a locked keychain; past that they search the items in insertion order. The staging
 * methods take the same mutex but skip gate, so they leave no log entry and work while the
 * keychain is locked. A prompt answered with success unlocks for later calls too, so an
 * operation's result can depend on the ones before it.
 */
#include "Platform/Sim/SimulatedKeychain.hpp"

#include <algorithm>
#include <utility>

namespace velnor::sim {

namespace {

std::optional<std::string> stringValue(const SecDictionary& dictionary, std::string_view key) {
    if (const auto* value = secValue<std::string>(dictionary, key))
        return *value;
    return std::nullopt;
}

bool flag(const SecDictionary& dictionary, std::string_view key) {
    const bool* value = secValue<bool>(dictionary, key);
    return value != nullptr && *value;
}

} // namespace

std::optional<OSStatus> SimulatedKeychain::gate(Operation operation, const SecDictionary& query) {
    // Logged before anything can end the call, so refused and injected calls show up in calls()
    // and callCount() as well.
    calls_.push_back(Call{operation, stringValue(query, kSecAttrAccount)});
    // Injected statuses come ahead of the class and lock checks, so a call answered here neither
    // prompts nor unlocks.
    if (auto it = injections_.find(operation); it != injections_.end()) {
        OSStatus status = it->second.status;
        // With `times` 2 the first call leaves 1, the second reaches 0 and drops the entry, and
        // the third goes through. The status is copied out beforehand because erasing destroys it.
        if (it->second.remaining != always && --it->second.remaining <= 0)
            injections_.erase(it);
        return status;
    }
    // add relies on this check: it dereferences the class without testing it again.
    if (secValue<std::string>(query, kSecClass) == nullptr)
        return errSecParam;
    if (locked_) {
        const LAContext* context = secValue<LAContext>(query, kSecUseAuthenticationContext);
        if (context != nullptr && context->interactionNotAllowed)
            return errSecInteractionNotAllowed;
        // Counted whatever the answer is. Success leaves the keychain unlocked until setLocked;
        // another answer keeps it locked, so the next call that allows interaction asks again.
        ++prompts_;
        if (promptAnswer_ != errSecSuccess)
            return promptAnswer_;
        locked_ = false;
    }
    return std::nullopt;
}

bool SimulatedKeychain::matches(const Item& item, const SecDictionary& query) {
    auto service = stringValue(query, kSecAttrService);
    auto account = stringValue(query, kSecAttrAccount);
    // A service or account the query leaves out also matches items stored without one, while a
    // query that names an account passes over items that have none. The class has no such
    // wildcard.
    return item.itemClass == stringValue(query, kSecClass) && (!service || item.service == service) &&
           (!account || item.account == account);
}

std::vector<SimulatedKeychain::Item>::iterator SimulatedKeychain::findFirst(const SecDictionary& query) {
    return std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return matches(item, query); });
}

SecCopyResult SimulatedKeychain::copyMatching(const SecDictionary& query) {
    std::lock_guard lock(mutex_);
    if (auto status = gate(Operation::copyMatching, query))
        return SecCopyResult{*status, std::nullopt};
    auto it = findFirst(query);
    if (it == items_.end())
        return SecCopyResult{errSecItemNotFound, std::nullopt};

    const bool returnData = flag(query, kSecReturnData);
    // Attributes take precedence: with both flags set the data travels inside the dictionary, and
    // bare bytes come back only when attributes were not asked for. With neither flag the call
    // just tells that the item exists.
    if (flag(query, kSecReturnAttributes)) {
        SecDictionary attributes{{std::string(kSecClass), it->itemClass}};
        if (it->service)
            attributes.emplace(kSecAttrService, *it->service);
        if (it->account)
            attributes.emplace(kSecAttrAccount, *it->account);
        if (returnData)
            attributes.emplace(kSecValueData, it->data);
        return SecCopyResult{errSecSuccess, SecItemResult(std::move(attributes))};
    }
    if (returnData)
        return SecCopyResult{errSecSuccess, SecItemResult(it->data)};
    return SecCopyResult{errSecSuccess, std::nullopt};
}

OSStatus SimulatedKeychain::add(const SecDictionary& attributes) {
    std::lock_guard lock(mutex_);
    if (auto status = gate(Operation::add, attributes))
        return *status;
    SecData data;
    if (auto it = attributes.find(kSecValueData); it != attributes.end()) {
        // A value of another type is refused before the duplicate check; leaving the key out
        // altogether stores empty data.
        const auto* bytes = std::get_if<SecData>(&it->second);
        if (bytes == nullptr)
            return errSecParam;
        data = *bytes;
    }
    Item item{*stringValue(attributes, kSecClass), stringValue(attributes, kSecAttrService),
              stringValue(attributes, kSecAttrAccount), std::move(data)};
    // Unlike matches, this compares absent fields exactly: two missing accounts are equal, but a
    // missing one differs from a named one. An item with a service and no account can therefore
    // sit beside one with the same service and account "a".
    bool exists = std::any_of(items_.begin(), items_.end(), [&](const Item& other) {
        return other.itemClass == item.itemClass && other.service == item.service &&
               other.account == item.account;
    });
    if (exists)
        return errSecDuplicateItem;
    items_.push_back(std::move(item));
    return errSecSuccess;
}

OSStatus SimulatedKeychain::update(const SecDictionary& query, const SecDictionary& attributes) {
    std::lock_guard lock(mutex_);
    if (auto status = gate(Operation::update, query))
        return *status;
    // Stays null when the update brings no data, which leaves the stored bytes alone. A value of
    // the wrong type fails here, before any item has changed.
    const SecData* data = nullptr;
    if (auto it = attributes.find(kSecValueData); it != attributes.end()) {
        data = std::get_if<SecData>(&it->second);
        if (data == nullptr)
            return errSecParam;
    }
    auto service = stringValue(attributes, kSecAttrService);
    auto account = stringValue(attributes, kSecAttrAccount);

    // Every match changes, as the framework's update does.
    bool matched = false;
    for (Item& item : items_) {
        if (!matches(item, query))
            continue;
        matched = true;
        if (data != nullptr)
            item.data = *data;
        if (service)
            item.service = service;
        if (account)
            item.account = account;
    }
    return matched ? errSecSuccess : errSecItemNotFound;
}

OSStatus SimulatedKeychain::remove(const SecDictionary& query) {
    std::lock_guard lock(mutex_);
    if (auto status = gate(Operation::remove, query))
        return *status;
    // Deletes every match, not just the first, so a query with nothing but a class empties that
    // class.
    auto removed = std::erase_if(items_, [&](const Item& item) { return matches(item, query); });
    return removed == 0 ? errSecItemNotFound : errSecSuccess;
}

void SimulatedKeychain::setItem(std::string_view service, std::string_view account, SecData data) {
    std::lock_guard lock(mutex_);
    // Replaces the data in place, so the item keeps its position in the search order; without a
    // match a new one goes to the end.
    for (Item& item : items_) {
        if (item.itemClass == kSecClassGenericPassword && item.service == service &&
            item.account == account) {
            item.data = std::move(data);
            return;
        }
    }
    items_.push_back(Item{std::string(kSecClassGenericPassword), std::string(service), std::string(account),
                          std::move(data)});
}

void SimulatedKeychain::setItem(std::string_view service, std::string_view account, std::string_view text) {
    setItem(service, account, secData(text));
}

std::optional<SecData> SimulatedKeychain::item(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    for (const Item& item : items_)
        if (item.itemClass == kSecClassGenericPassword && item.service == service && item.account == account)
            return item.data;
    return std::nullopt;
}

std::size_t SimulatedKeychain::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

void SimulatedKeychain::setLocked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

bool SimulatedKeychain::isLocked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

void SimulatedKeychain::setPromptAnswer(OSStatus answer) {
    std::lock_guard lock(mutex_);
    promptAnswer_ = answer;
}

int SimulatedKeychain::prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

void SimulatedKeychain::injectStatus(Operation operation, OSStatus status, int times) {
    std::lock_guard lock(mutex_);
    // Zero leaves an injection staged earlier in force; any other count replaces it.
    if (times == 0)
        return;
    injections_[operation] = Injection{status, times};
}

void SimulatedKeychain::clearInjectedStatuses() {
    std::lock_guard lock(mutex_);
    injections_.clear();
}

std::vector<SimulatedKeychain::Call> SimulatedKeychain::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t SimulatedKeychain::callCount(Operation operation) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        calls_.begin(), calls_.end(), [&](const Call& call) { return call.operation == operation; }));
}

void SimulatedKeychain::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

} // namespace velnor::sim
