/*
 * Derives the same identifier for every file of a recording by hashing their shared base name.
 */
#include "Services/Storage/RecordingIdentity.hpp"

#include "Services/Storage/TranscriptPersistence.hpp"

namespace velnor {

Uuid RecordingIdentity::uuidV5(const Uuid& nameSpace, std::string_view name) {
    return Uuid::nameBased(nameSpace, name);
}

Uuid RecordingIdentity::clientJobIDForBaseName(std::string_view baseName) {
    // Parsed once, on the first call; the dereference relies on the constant being valid UUID
    // text.
    static const Uuid nameSpace = *Uuid::parse(namespaceText);
    return uuidV5(nameSpace, baseName);
}

Uuid RecordingIdentity::clientJobIDForAudioURL(const std::filesystem::path& audio) {
    return clientJobIDForBaseName(TranscriptPersistence::baseName(audio));
}

} // namespace velnor
