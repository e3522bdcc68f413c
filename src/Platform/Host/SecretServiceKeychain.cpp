/*
 * Turns keychain item requests into D-Bus calls on the keyring, and the answers back into OSStatus
 * values. The public item calls check their arguments, take mutex_, make sure of a connection
 * through open(), and then use search() to get the object paths that later steps read, change or
 * delete. Once connected, bus errors go through failed(), which picks the status and decides
 * whether the connection survives. bus_ and session_ belong together: a session path means
 * something only on the connection that opened it, so both are dropped together.
 */
#include "Platform/Host/SecretServiceKeychain.hpp"

#include "Platform/Host/SystemBusLoop.hpp"

#include <cstdlib>
#include <string_view>
#include <systemd/sd-bus.h>
#include <utility>

namespace velnor {

namespace {

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kPath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
// What an object path of "no prompt" or "no collection" reads.
constexpr std::string_view kNone = "/";

// One call's answer and error, released together.
struct Reply {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* message = nullptr;
    // Follows sd-bus: negative is a failure, zero or more is success. Starting at 0 lets callers
    // chain steps as "if ok, do the next", so the first failure is kept and the later steps are
    // skipped.
    int result = 0;
    Reply() = default;
    Reply(const Reply&) = delete;
    // Both calls accept the empty state, so a Reply whose call never ran is released the same way.
    // Strings and byte arrays read from the message point into it, so they must be copied if they
    // are to outlive the Reply.
    ~Reply() {
        sd_bus_message_unref(message);
        sd_bus_error_free(&error);
    }
    bool ok() const { return result >= 0; }
};

// Owns a method call while its arguments are being appended. Copying is deleted because two owners
// would drop the same reference twice.
struct Message {
    sd_bus_message* message = nullptr;
    Message() = default;
    Message(const Message&) = delete;
    ~Message() { sd_bus_message_unref(message); }
};

std::optional<std::string> text(const SecDictionary& dictionary, std::string_view key) {
    if (const auto* value = secValue<std::string>(dictionary, key))
        return *value;
    return std::nullopt;
}

bool flag(const SecDictionary& dictionary, std::string_view key) {
    const bool* value = secValue<bool>(dictionary, key);
    // A null value counts as false, so a query has to ask for data or attributes explicitly.
    return value != nullptr && *value;
}

bool isGenericPassword(const SecDictionary& dictionary) {
    // An empty optional never equals a string, so a dictionary without a class is refused like one
    // with another class.
    return text(dictionary, kSecClass) == std::string(kSecClassGenericPassword);
}

// The data of an item dictionary: none when absent, an error when it is not data.
std::optional<const SecData*> dataOf(const SecDictionary& dictionary) {
    // The result has three states: an empty optional for an entry of the wrong type, a null
    // pointer for no entry, and a pointer to the bytes. Callers therefore test `!data` for the
    // error and `*data` for presence. The pointer leads into the dictionary and is good only while
    // that entry stays in place.
    auto it = dictionary.find(kSecValueData);
    if (it == dictionary.end())
        return nullptr;
    if (const auto* data = std::get_if<SecData>(&it->second))
        return data;
    return std::nullopt;
}

// Reads one array of object paths and leaves the message just behind it, so a second call reads
// the next array. The read returns 0 at the end of the array, which ends the loop without being an
// error. The paths are copied because the pointer belongs to the message.
int readPaths(sd_bus_message* message, std::vector<std::string>& paths) {
    int result = sd_bus_message_enter_container(message, 'a', "o");
    const char* path = nullptr;
    while (result >= 0 && (result = sd_bus_message_read(message, "o", &path)) > 0)
        paths.emplace_back(path);
    return result < 0 ? result : sd_bus_message_exit_container(message);
}

int appendAttributes(sd_bus_message* message,
                     const std::vector<std::pair<std::string, std::string>>& attributes) {
    // The array is opened and closed even when there are no pairs, since the receiver expects it
    // in the signature. After a failed append the loop adds nothing more, so the first error is
    // the one returned.
    int result = sd_bus_message_open_container(message, 'a', "{ss}");
    for (const auto& [key, value] : attributes)
        if (result >= 0)
            result = sd_bus_message_append(message, "{ss}", key.c_str(), value.c_str());
    return result < 0 ? result : sd_bus_message_close_container(message);
}

// A secret of the "plain" session: no parameters, the bytes as they are.
int appendSecret(sd_bus_message* message, const std::string& session, const SecData& data) {
    // The signature fixes the order of the four fields: session path, parameters, secret bytes,
    // content type. The appends below must follow it, and the struct can be closed only when all
    // four are in.
    int result = sd_bus_message_open_container(message, 'r', "oayays");
    if (result >= 0)
        result = sd_bus_message_append(message, "o", session.c_str());
    if (result >= 0)
        result = sd_bus_message_append_array(message, 'y', nullptr, 0);
    // The length goes along with the pointer, so the data may contain zero bytes or be empty.
    if (result >= 0)
        result = sd_bus_message_append_array(message, 'y', data.data(), data.size());
    if (result >= 0)
        result = sd_bus_message_append(message, "s", "text/plain");
    return result < 0 ? result : sd_bus_message_close_container(message);
}

// The attributes a query or an item dictionary names.
std::vector<std::pair<std::string, std::string>> attributesOf(const SecDictionary& dictionary) {
    // An absent attribute is left out rather than sent as an empty one. A query naming only the
    // service "mail" therefore sends one pair and puts no condition on the account.
    std::vector<std::pair<std::string, std::string>> attributes;
    if (auto service = text(dictionary, kSecAttrService))
        attributes.emplace_back(SecretServiceKeychain::serviceAttribute, *service);
    if (auto account = text(dictionary, kSecAttrAccount))
        attributes.emplace_back(SecretServiceKeychain::accountAttribute, *account);
    return attributes;
}

} // namespace

std::shared_ptr<SecretServiceKeychain> SecretServiceKeychain::connect(std::optional<std::string> busAddress,
                                                                      std::string* why) {
    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<SecretServiceKeychain> keychain(new SecretServiceKeychain(std::move(busAddress)));
    // open() expects the lock to be held. Being declared after the pointer, the lock is released
    // before a keychain that failed to open is destroyed.
    std::lock_guard lock(keychain->mutex_);
    if (!keychain->open(why))
        return nullptr;
    return keychain;
}

SecretServiceKeychain::SecretServiceKeychain(std::optional<std::string> busAddress)
    : busAddress_(std::move(busAddress)) {}

SecretServiceKeychain::~SecretServiceKeychain() {
    // Sends what is still queued before closing. It accepts null, which is what bus_ holds after a
    // failed connection.
    sd_bus_flush_close_unref(bus_);
}

bool SecretServiceKeychain::open(std::string* why) {
    // Nothing is sent to check that the keyring is still there. A dead connection shows up in the
    // next real call, where failed() drops it.
    if (bus_ && !session_.empty())
        return true;
    std::string reason;
    if (!bus_)
        bus_ = SystemBusLoop::connect(busAddress_, reason, SystemBusLoop::Bus::session);
    if (bus_) {
        Reply reply;
        // In "sv" the variant's own type, "s", has to come before its value. The answer is a
        // variant followed by the session path, so the variant is skipped to reach the path.
        reply.result = sd_bus_call_method(bus_, kName, kPath, kServiceInterface, "OpenSession", &reply.error,
                                          &reply.message, "sv", "plain", "s", "");
        const char* session = nullptr;
        if (reply.ok())
            reply.result = sd_bus_message_skip(reply.message, "v");
        if (reply.ok())
            reply.result = sd_bus_message_read(reply.message, "o", &session);
        if (reply.ok() && session) {
            session_ = session;
            return true;
        }
        reason = SystemBusLoop::errorText(reply.error.message, reply.result);
        // A connection without a session is of no use to the other methods, so it is closed and
        // the next open() starts from the beginning.
        bus_ = sd_bus_flush_close_unref(bus_);
    }
    log_.error("keyring unavailable: %{public}s", reason);
    // The item calls pass null here, so for them the reason is found only in the log.
    if (why)
        *why = reason;
    return false;
}

OSStatus SecretServiceKeychain::failed(int result, const char* errorName, const char* errorMessage) {
    // The name is null when the failure is not a bus error, such as a reply that could not be
    // parsed. A string_view must not be built from null, so an empty name stands in and falls
    // through to the last case.
    const std::string_view name = errorName ? errorName : "";
    log_.error("keyring call failed: %{public}s", SystemBusLoop::errorText(errorMessage, result));
    // These two errors are ordinary answers from a working keyring, so the connection and session
    // are kept. Any other failure, a time-out included, closes them below.
    if (name == "org.freedesktop.Secret.Error.IsLocked")
        return errSecInteractionNotAllowed;
    if (name == "org.freedesktop.Secret.Error.NoSuchObject")
        return errSecItemNotFound;
    // The keyring went away or broke the protocol: connect afresh next time.
    bus_ = sd_bus_flush_close_unref(bus_);
    session_.clear();
    return errSecNotAvailable;
}

OSStatus SecretServiceKeychain::search(const SecDictionary& query, Found& found) {
    Message call;
    Reply reply;
    reply.result =
        sd_bus_message_new_method_call(bus_, &call.message, kName, kPath, kServiceInterface, "SearchItems");
    if (reply.ok())
        reply.result = appendAttributes(call.message, attributesOf(query));
    // A time-out of 0 selects the connection's default, which SystemBusLoop::connect has set.
    if (reply.ok())
        reply.result = sd_bus_call(bus_, call.message, 0, &reply.error, &reply.message);
    // The answer holds the unlocked paths first and the locked ones second, so the order of these
    // two reads matters. No match is still a success, with both lists empty; the callers turn that
    // into their own status.
    if (reply.ok())
        reply.result = readPaths(reply.message, found.unlocked);
    if (reply.ok())
        reply.result = readPaths(reply.message, found.locked);
    return reply.ok() ? errSecSuccess : failed(reply.result, reply.error.name, reply.error.message);
}

OSStatus SecretServiceKeychain::readSecret(const std::string& item, SecData& data) {
    Reply reply;
    reply.result = sd_bus_call_method(bus_, kName, item.c_str(), kItemInterface, "GetSecret", &reply.error,
                                      &reply.message, "o", session_.c_str());
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (reply.ok())
        reply.result = sd_bus_message_enter_container(reply.message, 'r', "oayays");
    // The session path and the parameters stand before the secret bytes and have to be passed over
    // to reach them. The content type behind the bytes is left unread.
    if (reply.ok())
        reply.result = sd_bus_message_skip(reply.message, "oay");
    if (reply.ok())
        reply.result = sd_bus_message_read_array(reply.message, 'y', &bytes, &size);
    if (!reply.ok())
        return failed(reply.result, reply.error.name, reply.error.message);
    // The bytes belong to the reply message, so they are copied before it is released. An empty
    // secret has size 0 and leaves the data empty.
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    data.assign(first, first + size);
    return errSecSuccess;
}

OSStatus SecretServiceKeychain::readAttributes(const std::string& item, std::string& service,
                                               std::string& account) {
    Reply reply;
    reply.result = sd_bus_get_property(bus_, kName, item.c_str(), kItemInterface, "Attributes", &reply.error,
                                       &reply.message, "a{ss}");
    if (reply.ok())
        reply.result = sd_bus_message_enter_container(reply.message, 'a', "{ss}");
    const char *key = nullptr, *value = nullptr;
    // The read gives 0 at the end of the dictionary and a negative value on failure, and both end
    // the loop. Attributes with other names are passed over. One that the item lacks leaves the
    // caller's string untouched, so callers pass in empty strings.
    while (reply.ok() && (reply.result = sd_bus_message_read(reply.message, "{ss}", &key, &value)) > 0) {
        if (std::string_view(key) == serviceAttribute)
            service = value;
        else if (std::string_view(key) == accountAttribute)
            account = value;
    }
    return reply.ok() ? errSecSuccess : failed(reply.result, reply.error.name, reply.error.message);
}

SecCopyResult SecretServiceKeychain::copyMatching(const SecDictionary& query) {
    // Checked before the lock and the connection, so a query of the wrong class causes no bus
    // traffic.
    if (!isGenericPassword(query))
        return {errSecParam, std::nullopt};
    std::lock_guard lock(mutex_);
    if (!open(nullptr))
        return {errSecNotAvailable, std::nullopt};
    Found found;
    if (OSStatus status = search(query, found); status != errSecSuccess)
        return {status, std::nullopt};
    if (found.empty())
        return {errSecItemNotFound, std::nullopt};
    // Locked matches matter only when there is nothing else: 0 unlocked and 2 locked ends here,
    // while 1 unlocked and 2 locked goes on with the unlocked one.
    if (found.unlocked.empty())
        return {errSecInteractionNotAllowed, std::nullopt};
    // The first unlocked match answers for all of them. The reference points into found, which
    // lives until the method returns.
    const std::string& item = found.unlocked.front();

    const bool returnData = flag(query, kSecReturnData);
    SecData data;
    if (returnData)
        if (OSStatus status = readSecret(item, data); status != errSecSuccess)
            return {status, std::nullopt};
    // When attributes are asked for, the result is a dictionary, with the data inside if that was
    // asked for too. Data alone comes back as bare bytes. With neither flag the call only tells
    // whether an item exists: success without a result.
    if (flag(query, kSecReturnAttributes)) {
        std::string service, account;
        if (OSStatus status = readAttributes(item, service, account); status != errSecSuccess)
            return {status, std::nullopt};
        SecDictionary attributes{{std::string(kSecClass), std::string(kSecClassGenericPassword)},
                                 {std::string(kSecAttrService), service},
                                 {std::string(kSecAttrAccount), account}};
        if (returnData)
            attributes.emplace(kSecValueData, std::move(data));
        return {errSecSuccess, SecItemResult(std::move(attributes))};
    }
    if (returnData)
        return {errSecSuccess, SecItemResult(std::move(data))};
    return {errSecSuccess, std::nullopt};
}

OSStatus SecretServiceKeychain::add(const SecDictionary& attributes) {
    // Only data of the wrong type is refused below. Absent data passes and is stored as an empty
    // secret.
    auto data = dataOf(attributes);
    if (!isGenericPassword(attributes) || !data)
        return errSecParam;
    std::lock_guard lock(mutex_);
    if (!open(nullptr))
        return errSecNotAvailable;
    // The item is the one with exactly these attributes: a missing service or account is an empty one.
    SecDictionary item = attributes;
    // try_emplace keeps values the caller gave. Adding only the service "mail" thus searches for
    // "mail" with the account "", and an item for the account "ann" is no duplicate. Only the copy
    // changes, so data still points into attributes.
    item.try_emplace(std::string(kSecAttrService), std::string());
    item.try_emplace(std::string(kSecAttrAccount), std::string());
    Found found;
    if (OSStatus status = search(item, found); status != errSecSuccess)
        return status;
    // Locked matches count as well, since their attributes are enough to recognise a duplicate.
    if (!found.empty())
        return errSecDuplicateItem;

    Reply alias;
    alias.result = sd_bus_call_method(bus_, kName, kPath, kServiceInterface, "ReadAlias", &alias.error,
                                      &alias.message, "s", "default");
    // Points into the message held by alias, which must therefore live until the CreateItem call
    // has been built.
    const char* collection = nullptr;
    if (alias.ok())
        alias.result = sd_bus_message_read(alias.message, "o", &collection);
    if (!alias.ok())
        return failed(alias.result, alias.error.name, alias.error.message);
    if (kNone == collection) {
        log_.error("keyring has no default collection");
        return errSecNotAvailable;
    }
    // sd-bus stores a boolean as an int, so a bool here would be too small for what it writes.
    int locked = 0;
    Reply property;
    property.result = sd_bus_get_property_trivial(bus_, kName, collection, kCollectionInterface, "Locked",
                                                  &property.error, 'b', &locked);
    if (!property.ok())
        return failed(property.result, property.error.name, property.error.message);
    if (locked)
        return errSecInteractionNotAllowed;

    // Taken from the caller's attributes and not from item, where the service has been filled in.
    // Without a service the label is "Velnor" while the stored attribute is empty.
    const std::string label = text(attributes, kSecAttrService).value_or("Velnor");
    const SecData& bytes = *data ? **data : SecData{};
    Message call;
    Reply reply;
    reply.result = sd_bus_message_new_method_call(bus_, &call.message, kName, collection,
                                                  kCollectionInterface, "CreateItem");
    if (reply.ok())
        reply.result = sd_bus_message_open_container(call.message, 'a', "{sv}");
    if (reply.ok())
        reply.result = sd_bus_message_append(call.message, "{sv}", "org.freedesktop.Secret.Item.Label", "s",
                                             label.c_str());
    // This entry is built container by container because its variant holds a dictionary written by
    // appendAttributes(). That call closes the dictionary it opens, and the containers opened here
    // are closed by the loop below.
    if (reply.ok())
        reply.result = sd_bus_message_open_container(call.message, 'e', "sv");
    if (reply.ok())
        reply.result = sd_bus_message_append(call.message, "s", "org.freedesktop.Secret.Item.Attributes");
    if (reply.ok())
        reply.result = sd_bus_message_open_container(call.message, 'v', "a{ss}");
    if (reply.ok())
        reply.result = appendAttributes(call.message, attributesOf(item));
    for (int i = 0; i < 3 && reply.ok(); ++i) // the variant, the entry, the dictionary
        reply.result = sd_bus_message_close_container(call.message);
    if (reply.ok())
        reply.result = appendSecret(call.message, session_, bytes);
    // The replace flag is off, so an item that another program added since the search is not
    // overwritten.
    if (reply.ok())
        reply.result = sd_bus_message_append(call.message, "b", 0);
    if (reply.ok())
        reply.result = sd_bus_call(bus_, call.message, 0, &reply.error, &reply.message);
    const char *created = nullptr, *prompt = nullptr;
    if (reply.ok())
        reply.result = sd_bus_message_read(reply.message, "oo", &created, &prompt);
    if (!reply.ok())
        return failed(reply.result, reply.error.name, reply.error.message);
    // A prompt means the keyring wants the user first.
    return kNone == prompt ? errSecSuccess : errSecInteractionNotAllowed;
}

// Shared first half of update() and remove(). Unlike copyMatching(), it refuses a mixed result: 2
// unlocked matches and 1 locked give errSecInteractionNotAllowed before anything is changed.
OSStatus SecretServiceKeychain::findAllUnlocked(const SecDictionary& query, Found& found) {
    if (!open(nullptr))
        return errSecNotAvailable;
    if (OSStatus status = search(query, found); status != errSecSuccess)
        return status;
    if (found.empty())
        return errSecItemNotFound;
    // Changing only the unlocked matches would leave the locked ones behind.
    return found.locked.empty() ? errSecSuccess : errSecInteractionNotAllowed;
}

OSStatus SecretServiceKeychain::update(const SecDictionary& query, const SecDictionary& attributes) {
    // Absent data means here that the secret stays as it is, whereas add() stores an empty one.
    auto data = dataOf(attributes);
    if (!isGenericPassword(query) || !data)
        return errSecParam;
    std::lock_guard lock(mutex_);
    Found found;
    if (OSStatus status = findAllUnlocked(query, found); status != errSecSuccess)
        return status;
    const auto renamed = attributesOf(attributes);
    // Every match changes, as the framework's update does.
    for (const auto& item : found.unlocked) {
        // The secret and the attributes are set by separate calls, item after item. A failure
        // returns at once, and what was already changed stays changed.
        if (*data) {
            Message call;
            Reply reply;
            reply.result = sd_bus_message_new_method_call(bus_, &call.message, kName, item.c_str(),
                                                          kItemInterface, "SetSecret");
            if (reply.ok())
                reply.result = appendSecret(call.message, session_, **data);
            if (reply.ok())
                reply.result = sd_bus_call(bus_, call.message, 0, &reply.error, &reply.message);
            if (!reply.ok())
                return failed(reply.result, reply.error.name, reply.error.message);
        }
        if (renamed.empty())
            continue;
        // Attributes is written as one dictionary, so the current values are read first to fill in
        // what the request does not name. With "mail" and "ann" stored and only the account "bob"
        // requested, "mail" and "bob" are written.
        std::string service, account;
        if (OSStatus status = readAttributes(item, service, account); status != errSecSuccess)
            return status;
        service = text(attributes, kSecAttrService).value_or(service);
        account = text(attributes, kSecAttrAccount).value_or(account);
        Message call;
        Reply reply;
        reply.result = sd_bus_message_new_method_call(bus_, &call.message, kName, item.c_str(),
                                                      "org.freedesktop.DBus.Properties", "Set");
        if (reply.ok())
            reply.result = sd_bus_message_append(call.message, "ss", kItemInterface, "Attributes");
        if (reply.ok())
            reply.result = sd_bus_message_open_container(call.message, 'v', "a{ss}");
        if (reply.ok())
            reply.result =
                appendAttributes(call.message, {{serviceAttribute, service}, {accountAttribute, account}});
        if (reply.ok())
            reply.result = sd_bus_message_close_container(call.message);
        if (reply.ok())
            reply.result = sd_bus_call(bus_, call.message, 0, &reply.error, &reply.message);
        if (!reply.ok())
            return failed(reply.result, reply.error.name, reply.error.message);
    }
    return errSecSuccess;
}

OSStatus SecretServiceKeychain::remove(const SecDictionary& query) {
    if (!isGenericPassword(query))
        return errSecParam;
    std::lock_guard lock(mutex_);
    Found found;
    if (OSStatus status = findAllUnlocked(query, found); status != errSecSuccess)
        return status;
    for (const auto& item : found.unlocked) {
        Reply reply;
        reply.result = sd_bus_call_method(bus_, kName, item.c_str(), kItemInterface, "Delete", &reply.error,
                                          &reply.message, "");
        const char* prompt = nullptr;
        if (reply.ok())
            reply.result = sd_bus_message_read(reply.message, "o", &prompt);
        if (!reply.ok())
            return failed(reply.result, reply.error.name, reply.error.message);
        // A prompt path means the keyring wants the user before it deletes this item. The loop
        // stops here, and matches deleted earlier stay deleted.
        if (kNone != prompt)
            return errSecInteractionNotAllowed;
    }
    return errSecSuccess;
}

} // namespace velnor
