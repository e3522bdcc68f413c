#pragma once

#include "Support/Uuid.hpp"

#include <filesystem>
#include <string_view>

namespace velnor {

// The client job identifier of a recording: a name-based identifier of its base name, so that every
// part of the system (pipeline, delivery queues, recovery, banners) computes the same one without
// storing it. Sent and stored as upper-case text.
class RecordingIdentity {
public:
    RecordingIdentity() = delete;

    static constexpr std::string_view namespaceText = "6d8f3a52-1c7e-4b09-9a41-5e2d7c0b8f13";

    // Version 5 (SHA-1): the namespace's 16 bytes, then the name's UTF-8 bytes.
    static Uuid uuidV5(const Uuid& nameSpace, std::string_view name);
    static Uuid clientJobIDForBaseName(std::string_view baseName);
    // Of the recording any of whose files is `audio`.
    static Uuid clientJobIDForAudioURL(const std::filesystem::path& audio);
};

} // namespace velnor
