#pragma once

#include "Services/Server/ServerPayloads.hpp"
#include "Support/Clock.hpp"
#include "Support/Task.hpp"

#include <cstdint>
#include <string>

namespace velnor {

// How the my-transcripts sync reaches the server. The server client fulfils it; tests stand in for it.
class MyTranscriptsServing {
public:
    virtual ~MyTranscriptsServing() = default;

    // The user's transcripts changed since `since`, at most `limit` of them. Throws the server client's
    // errors.
    virtual Task<MyTranscriptsPage> listMyTranscripts(Date since, std::int64_t limit) = 0;
    // The Markdown text of one transcript, as the server sent it (at most 32 MiB).
    virtual Task<std::string> myTranscriptMarkdown(std::int64_t id) = 0;
};

} // namespace velnor
