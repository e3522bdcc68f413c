#pragma once

#include "Models/Transcript.hpp"
#include "Support/Clock.hpp"
#include "Support/FileURL.hpp"
#include "Support/Json.hpp"
#include "Support/Uuid.hpp"

#include <optional>
#include <string>

namespace velnor {

// The running recording as the coordinator knows it: its identifier (the processing job's) and its
// start. The other fields are part of the record's coded form only.
struct Meeting {
    Uuid id;
    Date date{};
    double duration = 0; // seconds
    std::optional<FileURL> audioURL;
    std::optional<Transcript> transcript;
    std::optional<std::string> slug;

    // "id", "date" and "duration" always; the optionals only when present.
    Json toJson() const;
    // "id", "date" and "duration" are required. Throws DecodingError.
    static Meeting fromJson(const Json& value);

    friend bool operator==(const Meeting&, const Meeting&) = default;
};

} // namespace velnor
