#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// What each file of a recording is, told by the end of its name. A recording is a set of files in one
// folder sharing one base name ("recording_20250301_101500", say); the capture side makes the base, the
// suffixes below say what each file holds.
class RecordingFileName {
public:
    RecordingFileName() = delete;

    enum class Kind {
        trackAudio,        // a track, its completion marker, or a track set aside as unreadable
        mergedAudio,       // both tracks mixed into one stereo file
        finalTranscript,   // the delivered transcript; it makes the recording finished
        pendingTranscript, // the transcript waiting to be sent
        jobState,          // the housekeeping job state
    };

    struct Suffix {
        std::string_view suffix;
        Kind kind;
    };

    // Tried in this order; the longer marker forms come before the track names they end with.
    static constexpr std::array<Suffix, 10> suffixes{{
        {"_mic.caf.done", Kind::trackAudio},
        {"_system.caf.done", Kind::trackAudio},
        {"_mic.caf.unreadable", Kind::trackAudio},
        {"_system.caf.unreadable", Kind::trackAudio},
        {"_mic.caf", Kind::trackAudio},
        {"_system.caf", Kind::trackAudio},
        {"_merged.m4a", Kind::mergedAudio},
        {"_transcript.pending.json", Kind::pendingTranscript},
        {"_transcript.json", Kind::finalTranscript},
        {".job.json", Kind::jobState},
    }};

    struct Parsed {
        std::string base;
        Kind kind = Kind::trackAudio;
        bool operator==(const Parsed&) const = default;
    };

    // Splits a bare file name (no folder) into base and kind. None for a name that ends with no known
    // suffix, for a suffix alone (empty base), and for an unfinished copy of a move.
    static std::optional<Parsed> parse(std::string_view fileName);

    // The unfinished copy of a file being moved lies beside its destination as "." + name + this.
    static constexpr std::string_view partialSuffix = ".velnor-partial";
    static std::string partialName(std::string_view destinationName);
    static bool isPartial(std::string_view fileName);

    // Finder's folder settings; never part of anything and never worth keeping a folder for.
    static constexpr std::string_view finderMetadata = ".DS_Store";
};

std::string_view toString(RecordingFileName::Kind kind);

} // namespace velnor
