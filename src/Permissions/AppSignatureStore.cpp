/*
 * Carries the code identity from one launch to the next as JSON bytes under a single defaults key.
 * Stored data that cannot be decoded counts as no previous signature, so compareAndStore reports
 * no change and overwrites it.
 */
#include "Permissions/AppSignatureStore.hpp"

#include <nlohmann/json.hpp>

namespace velnor {

std::optional<AppSignature> AppSignatureStore::load() const {
    const auto data = defaults_.dataForKey(std::string(key));
    if (!data)
        return std::nullopt;
    try {
        return json::decode<AppSignature>(
            json::parseJson(std::string_view(reinterpret_cast<const char*>(data->data()), data->size())));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void AppSignatureStore::save(const AppSignature& signature) {
    const std::string text = json::encodeJson(signature.toJson());
    defaults_.set(std::string(key), DefaultsValue::Data(text.begin(), text.end()));
}

bool AppSignatureStore::compareAndStore(const AppSignature& current) {
    // The stored signature must be loaded before save(), or the current one would be compared with
    // itself.
    const bool changed = AppSignatureChange::isChanged(load(), current);
    save(current);
    return changed;
}

} // namespace velnor
