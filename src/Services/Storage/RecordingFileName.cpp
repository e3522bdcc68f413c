/*
 * Tells the base name and kind of a recording file by matching the end of its name against the
 * suffix table, where the first match wins.
 */
#include "Services/Storage/RecordingFileName.hpp"

namespace velnor {

std::optional<RecordingFileName::Parsed> RecordingFileName::parse(std::string_view fileName) {
    if (isPartial(fileName))
        return std::nullopt;
    for (const Suffix& row : suffixes) {
        // The strict size comparison keeps the base from being empty: "rec_mic.caf.done" gives
        // "rec" as a track, "_mic.caf" alone gives nothing.
        if (row.suffix.size() < fileName.size() && fileName.ends_with(row.suffix))
            return Parsed{std::string(fileName.substr(0, fileName.size() - row.suffix.size())), row.kind};
    }
    return std::nullopt;
}

std::string RecordingFileName::partialName(std::string_view destinationName) {
    std::string name;
    // The extra 1 is the leading dot.
    name.reserve(destinationName.size() + partialSuffix.size() + 1);
    name += '.';
    name += destinationName;
    name += partialSuffix;
    return name;
}

bool RecordingFileName::isPartial(std::string_view fileName) {
    return fileName.ends_with(partialSuffix);
}

std::string_view toString(RecordingFileName::Kind kind) {
    switch (kind) {
    case RecordingFileName::Kind::trackAudio:
        return "trackAudio";
    case RecordingFileName::Kind::mergedAudio:
        return "mergedAudio";
    case RecordingFileName::Kind::finalTranscript:
        return "finalTranscript";
    case RecordingFileName::Kind::pendingTranscript:
        return "pendingTranscript";
    case RecordingFileName::Kind::jobState:
        return "jobState";
    }
    // Reached only by a value outside the enumerators.
    return "trackAudio";
}

} // namespace velnor
