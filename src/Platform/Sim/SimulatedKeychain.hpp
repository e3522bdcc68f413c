#pragma once

#include "Platform/SecItemBackend.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::sim {

// A Keychain of generic-password items held in memory, answering with the framework's statuses:
//   - items are found by class, service and account; a key the query leaves out matches any value;
//   - adding an item that exists gives errSecDuplicateItem, reading, updating or deleting a missing
//     one errSecItemNotFound, a query without a class (or of another class) errSecParam;
//   - while locked every call needs the user: a query whose LAContext forbids interaction fails with
//     errSecInteractionNotAllowed, any other call "prompts" and the staged answer decides (success
//     unlocks, another status fails the call with it);
//   - a status injected for an operation is returned in place of doing it.
// Every call is recorded. Safe from any thread.
class SimulatedKeychain final : public SecItemBackend {
public:
    enum class Operation { copyMatching, add, update, remove };

    struct Call {
        Operation operation;
        std::optional<std::string> account; // as the query or the added attributes named it
        bool operator==(const Call&) const = default;
    };

    // Passed as `times`: the injected status stays until cleared.
    static constexpr int always = -1;

    SimulatedKeychain() = default;
    SimulatedKeychain(const SimulatedKeychain&) = delete;
    SimulatedKeychain& operator=(const SimulatedKeychain&) = delete;

    SecCopyResult copyMatching(const SecDictionary& query) override;
    OSStatus add(const SecDictionary& attributes) override;
    OSStatus update(const SecDictionary& query, const SecDictionary& attributes) override;
    OSStatus remove(const SecDictionary& query) override;

    // Staging and inspection of generic-password items, bypassing lock and injected statuses.
    void setItem(std::string_view service, std::string_view account, SecData data);
    void setItem(std::string_view service, std::string_view account, std::string_view text);
    std::optional<SecData> item(std::string_view service, std::string_view account) const;
    std::size_t itemCount() const;

    void setLocked(bool locked);
    bool isLocked() const;
    // What the user answers when a call on the locked keychain asks (default errSecUserCanceled).
    void setPromptAnswer(OSStatus answer);
    // How many times a call asked the user.
    int prompts() const;

    // The next `times` calls of `operation` (or all, with `always`) answer `status` and change nothing.
    void injectStatus(Operation operation, OSStatus status, int times = always);
    void clearInjectedStatuses();

    std::vector<Call> calls() const;
    std::size_t callCount(Operation operation) const;
    void clearCalls();

private:
    struct Item {
        std::string itemClass;
        std::optional<std::string> service;
        std::optional<std::string> account;
        SecData data;
    };
    struct Injection {
        OSStatus status;
        int remaining;
    };

    // The status that ends the call before it touches the items, if any. Called with the lock held.
    std::optional<OSStatus> gate(Operation operation, const SecDictionary& query);
    static bool matches(const Item& item, const SecDictionary& query);
    std::vector<Item>::iterator findFirst(const SecDictionary& query);

    mutable std::mutex mutex_;
    std::vector<Item> items_;
    bool locked_ = false;
    OSStatus promptAnswer_ = errSecUserCanceled;
    int prompts_ = 0;
    std::map<Operation, Injection> injections_;
    std::vector<Call> calls_;
};

} // namespace velnor::sim
