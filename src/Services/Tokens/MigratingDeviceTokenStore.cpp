/*
 * Puts two token stores behind one interface and moves tokens from the second to the first as they
 * are read. load asks the file store, then probes and reads the Keychain store, and hands a token
 * found there to migrate. That step writes, reads back and only then deletes the source, so a
 * failure at any point leaves at least one copy. The class has no lock and no memory of past
 * attempts; what the two stores hold decides what happens next.
 */
#include "Services/Tokens/MigratingDeviceTokenStore.hpp"

#include <exception>
#include <string>
#include <utility>

namespace velnor {

// A null report is replaced here once, so the other methods can call report_ without a check.
MigratingDeviceTokenStore::MigratingDeviceTokenStore(std::shared_ptr<DeviceTokenStoring> file,
                                                     std::shared_ptr<DeviceTokenStoring> keychain,
                                                     Report report)
    : file_(std::move(file))
    , keychain_(std::move(keychain))
    , report_(report ? std::move(report) : Report(&MigratingDeviceTokenStore::logToVelLog)) {}

void MigratingDeviceTokenStore::logToVelLog(VelLog::Level level, std::string_view event,
                                            const VelLog::Context& context) {
    VelLog::event(VelLog::Category::auth, level, event, context);
}

KeychainLoadResult MigratingDeviceTokenStore::load(std::string_view key) {
    KeychainLoadResult fromFile = file_->load(key);
    if (fromFile.kind != KeychainLoadResult::Kind::notFound)
        return fromFile;

    // The caller gets unavailable, not notFound, so a Keychain that cannot be read now is not
    // mistaken for having no token.
    auto deferred = [this](std::string_view step, std::int32_t status) {
        report_(VelLog::Level::warn, "tokenMigrationDeferred",
                {{"step", std::string(step)}, {"status", std::to_string(status)}});
        return KeychainLoadResult::unavailable(status);
    };

    // Probing comes before reading because KeychainManager's probe forbids interaction: a locked
    // Keychain ends the load here, before a read that might prompt.
    KeychainPresence presence = keychain_->presence(key);
    switch (presence.kind) {
    case KeychainPresence::Kind::absent:
        return KeychainLoadResult::notFound();
    case KeychainPresence::Kind::unavailable:
        return deferred("presence", presence.status);
    case KeychainPresence::Kind::present:
        break;
    }

    KeychainLoadResult fromKeychain = keychain_->load(key);
    switch (fromKeychain.kind) {
    // Possible even after present: the item may have gone in between, or its data may be unusable.
    case KeychainLoadResult::Kind::notFound:
        return fromKeychain;
    case KeychainLoadResult::Kind::unavailable:
        return deferred("read", fromKeychain.status);
    case KeychainLoadResult::Kind::found:
        break;
    }
    return migrate(fromKeychain.token, key);
}

KeychainLoadResult MigratingDeviceTokenStore::migrate(const std::string& token, std::string_view key) {
    try {
        // The file store can be stricter than the source: KeychainManager returns any non-empty
        // UTF-8, but FileDeviceTokenStore refuses a token with a space in it. Such a token is
        // still returned and stays in the Keychain.
        file_->save(key, token);
    } catch (...) {
        report_(VelLog::Level::error, "tokenMigrationFailed",
                {{"step", "write"}, {"error", VelLog::describe(std::current_exception())}});
        return KeychainLoadResult::found(token);
    }

    if (file_->load(key) != KeychainLoadResult::found(token)) {
        report_(VelLog::Level::error, "tokenMigrationFailed", {{"step", "verify"}});
        try {
            // The file must go because load asks it first, and a wrong token there would hide the
            // good one.
            file_->remove(key);
        } catch (...) {
            // The Keychain item stays, so the next load retries whatever is left here.
        }
        return KeychainLoadResult::found(token);
    }

    try {
        keychain_->remove(key);
        report_(VelLog::Level::info, "deviceTokenMigratedToFile", {{"from", "keychain"}});
    } catch (...) {
        // Still recorded as migrated, since the file is verified. Later loads are answered by the
        // file and do not reach the leftover item.
        report_(VelLog::Level::warn, "deviceTokenMigratedToFile",
                {{"from", "keychain"}, {"keychainDelete", VelLog::describe(std::current_exception())}});
    }
    return KeychainLoadResult::found(token);
}

KeychainPresence MigratingDeviceTokenStore::presence(std::string_view key) {
    KeychainPresence fromFile = file_->presence(key);
    if (fromFile.kind != KeychainPresence::Kind::absent)
        return fromFile;
    return keychain_->presence(key);
}

void MigratingDeviceTokenStore::save(std::string_view key, std::string_view value) {
    file_->save(key, value);
}

// Both deletions are tried before anything is thrown. If the Keychain item were left behind, the
// next load would find no file and migrate the removed token back.
void MigratingDeviceTokenStore::remove(std::string_view key) {
    std::exception_ptr fileError;
    std::exception_ptr keychainError;
    try {
        file_->remove(key);
    } catch (...) {
        fileError = std::current_exception();
    }
    try {
        keychain_->remove(key);
    } catch (...) {
        keychainError = std::current_exception();
    }
    if (fileError)
        std::rethrow_exception(fileError);
    if (keychainError)
        std::rethrow_exception(keychainError);
}

} // namespace velnor
