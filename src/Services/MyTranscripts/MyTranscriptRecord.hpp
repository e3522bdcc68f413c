#pragma once

#include "Support/Clock.hpp"
#include "Support/Json.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

class JsonTextWriter;

// One server transcript with a local read-only copy, as the my-transcripts ledger keeps it. Every key
// is required when reading: a record the ledger cannot trust whole is skipped rather than guessed at.
struct MyTranscriptRecord {
    enum class State { downloaded, deletedByUser };

    std::int64_t id = 0;
    std::string fileName;
    std::string folderPath;
    std::string title;
    Date startedAt{};
    Date updatedAt{};
    Date downloadedAt{};
    State state = State::downloaded;

    std::filesystem::path fileURL() const { return std::filesystem::path(folderPath) / fileName; }

    static MyTranscriptRecord fromJson(const Json& value);
    Json toJson() const;
    // The same text as toJson's, written without building a tree first.
    void writeJson(JsonTextWriter& writer) const;

    bool operator==(const MyTranscriptRecord&) const = default;
};

std::string_view toString(MyTranscriptRecord::State state);
std::optional<MyTranscriptRecord::State> myTranscriptStateFromString(std::string_view text);

} // namespace velnor
