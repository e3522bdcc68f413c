/*
 * Runs an HTTP or HTTPS server inside the test process that records requests and answers them from
 * scripts or from built-in endpoints. A handler thread reads the body, records the request, then
 * picks the answer: a one-time script first, then a lasting one, then the default endpoint.
 * respond() turns that answer into bytes, with delays, stalls, false lengths or streamed files
 * where asked. Handlers and the test's own calls share their state under one mutex, and one
 * condition variable announces new requests, released stalls and the stop. Scripts, tokens and
 * records outlive a stop and a new start.
 */
#include "test-server/TestServer.hpp"

#include "Support/Crypto.hpp"
#include "Support/Error.hpp"
#include "Support/Files.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <httplib.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velnor::testserver {

namespace {

using nlohmann::json;

// The most one provider call writes of a generated, scripted or file body; the library calls again
// with a higher offset for the rest.
constexpr std::size_t sendChunk = 64 * 1024;

// The size test comes first because std::equal reads as many characters of b as a has. The casts
// matter: std::tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Gives access to the listening socket, whose backlog the library sets too short for many clients
// connecting at once.
template <class Base> class Listening : public Base {
public:
    using Base::Base;
    // The socket is a protected member of the library's class, hence the derived class. It is
    // usable only after a bind.
    int listeningSocket() const { return this->svr_sock_; }
};
using HttpServer = Listening<httplib::Server>;
using HttpsServer = Listening<httplib::SSLServer>;

std::string detailBody(std::string_view detail) {
    return json{{"detail", detail}}.dump();
}

Answer notFound() {
    return Answer::json(404, detailBody("Not Found"));
}

// A validation error at `location` (the FastAPI shape the client reads).
Answer invalidAt(json location, std::string message = "field required") {
    // A missing code, for example, gives {"detail":[{"loc":["body","code"],"msg":"field
    // required","type":"value_error"}]}.
    json entry{{"loc", std::move(location)}, {"msg", std::move(message)}, {"type", "value_error"}};
    return Answer::json(422, json{{"detail", json::array({entry})}}.dump());
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    // Eighteen characters hold at most 999999999999999999, which fits 64 bits, so std::stoll below
    // cannot overflow and throw.
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::size_t start = text.front() == '-' ? 1 : 0;
    // A lone minus sign has no digits. A plus sign, spaces and decimals fail the digit test that
    // follows.
    if (start == text.size())
        return std::nullopt;
    if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(std::string(text));
}

} // namespace

// Returns a copy of the first match; further headers of the same name are ignored.
std::optional<std::string> findHeader(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name))
            return value;
    return std::nullopt;
}

// The first part of that name, or null. The pointer leads into `parts` and goes stale when that
// vector changes.
const FormPart* ReceivedRequest::part(std::string_view name) const {
    for (const auto& p : parts)
        if (p.name == name)
            return &p;
    return nullptr;
}

// Leaves out the parts that carry a file name. When a field name repeats, emplace keeps the first
// value.
std::map<std::string, std::string> ReceivedRequest::fields() const {
    std::map<std::string, std::string> result;
    for (const auto& p : parts)
        if (!p.filename)
            result.emplace(p.name, p.content);
    return result;
}

Answer Answer::json(int status, std::string body) {
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

Answer Answer::text(int status, std::string body) {
    Answer answer = json(status, std::move(body));
    answer.contentType = "text/plain; charset=utf-8";
    return answer;
}

Answer Answer::unauthorized(bool revoked) {
    if (revoked)
        return unauthorizedWithReason("device_revoked");
    return json(401, detailBody("Not authenticated"));
}

// The reason travels in a header and the body stays the same, so a client has to read
// X-Velnor-Reason to tell the cases apart.
Answer Answer::unauthorizedWithReason(std::string reason) {
    Answer answer = json(401, detailBody("Device not accepted"));
    answer.headers.emplace_back("X-Velnor-Reason", std::move(reason));
    return answer;
}

// Each name becomes the JSON text of a location, so "code" turns into ["body","code"], which
// validationErrorAt() parses again.
Answer Answer::validationError(const std::vector<std::string>& fields) {
    std::vector<std::string> locations;
    for (const auto& field : fields)
        locations.push_back(nlohmann::json::array({"body", field}).dump());
    return validationErrorAt(locations);
}

// Every location must be JSON text; parse throws on anything else, in the test that builds the
// answer rather than in a handler.
Answer Answer::validationErrorAt(const std::vector<std::string>& locations) {
    auto detail = nlohmann::json::array();
    for (const auto& location : locations)
        detail.push_back(
            {{"loc", nlohmann::json::parse(location)}, {"msg", "invalid value"}, {"type", "value_error"}});
    return json(422, nlohmann::json{{"detail", detail}}.dump());
}

Answer Answer::rateLimited(std::optional<std::string> retryAfter) {
    Answer answer = json(429, detailBody("Too Many Requests"));
    if (retryAfter)
        answer.headers.emplace_back("Retry-After", std::move(*retryAfter));
    return answer;
}

Answer Answer::redirect(int status, std::string location) {
    Answer answer;
    answer.status = status;
    // With the body empty as well, respond() then sets no content at all.
    answer.contentType.clear();
    answer.headers.emplace_back("Location", std::move(location));
    return answer;
}

// respond() announces declaredLength but has just the body to send. A body of 3 bytes declared as
// 10 ends with the connection closed after the third.
Answer Answer::truncated(std::string body, std::uint64_t declaredLength) {
    Answer answer = json(200, std::move(body));
    answer.declaredLength = declaredLength;
    return answer;
}

// Stores a size instead of a body: the bytes are made chunk by chunk while sending, so even a huge
// answer costs little memory. `chunked` decides whether the client learns the size beforehand.
Answer Answer::oversized(std::uint64_t size, bool chunked) {
    Answer answer;
    answer.contentType = "application/octet-stream";
    answer.generatedSize = size;
    answer.chunked = chunked;
    return answer;
}

// Holds back even the status line until releaseStalls() or stop(); the client then gets a 503.
Answer Answer::stalled() {
    Answer answer;
    answer.stall = true;
    return answer;
}

// Only the path is kept. The file is opened anew for each request, so it may be written after
// scripting, and a missing one answers 404.
Answer Answer::fileAt(std::filesystem::path path, bool declareLength) {
    Answer answer;
    answer.contentType = "application/octet-stream";
    answer.file = std::move(path);
    answer.chunked = !declareLength;
    return answer;
}

// The server's state, shared by the handler threads and the test. The mutex guards the members
// declared after it, while the server, its thread and its address belong to start() and stop(),
// which take no lock for them.
class TestServer::Impl {
public:
    explicit Impl(Options o)
        : options(o) {}

    Options options;
    std::unique_ptr<httplib::Server> http;
    std::thread listener;
    std::string scheme = "http";
    std::string host;
    int port = 0;

    mutable std::mutex mutex;
    // Signalled for a new request, a release and the stop alike, so each waiter checks its own
    // condition again on waking.
    mutable std::condition_variable changed;
    bool stopping = false;
    // Counts the calls of releaseStalls(). A waiting answer compares it with the value noted when
    // its request was recorded.
    std::uint64_t stallGeneration = 0;
    std::vector<ReceivedRequest> received;
    // Both maps are keyed by method and path without the query, so one script answers a path
    // whatever its parameters.
    std::map<std::pair<std::string, std::string>, Answer> lasting;
    std::map<std::pair<std::string, std::string>, std::deque<Answer>> once;

    // Filled by newToken(), but consulted only when strictTokens is on; revoked tokens are refused
    // either way.
    std::set<std::string> issuedTokens;
    std::set<std::string> revokedTokens;
    bool strictTokens = false;
    std::uint64_t tokenCounter = 0;
    std::vector<Pairing> pairingList;
    // When false, POST to pair/result answers 404, as on a server that knows just the GET form
    // with the code in the path.
    bool pairResultByPost = true;
    std::string publicConfig = R"({"instance_mode":"standard","max_pairing_enabled":false})";
    std::vector<json> pollTasks;
    std::int64_t nextPollTaskId = 1;
    bool serverAsrEnabled = false;
    bool diagnosticsEnabled = true;
    std::int64_t configVersion = 1;
    std::vector<MyTranscriptEntry> myTranscripts;
    std::string versionFeed =
        R"({"platform":"mac","latest":"1.0.0","min":"0.0.0","url":"","notes":"","blocked":[]})";
    // Transcripts and audio uploads draw on this one counter, so their ids never collide.
    std::int64_t nextTranscriptId = 1;
    std::int64_t nextReportId = 1;
    std::vector<StoredTranscript> storedTranscripts;
    std::vector<StoredUpload> storedUploads;
    std::vector<StoredReport> storedReports;
    std::vector<StoredJsonPost> storedSummaries;
    std::vector<StoredJsonPost> storedTickets;

    void install() {
        // The library sends HEAD requests to the GET handlers too. Neither kind gets a body
        // reader, which readBody() takes as an empty body.
        http->Get(".*",
                  [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); });
        http->Options(
            ".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); });
        // Handlers that take a reader pull the body themselves, piece by piece, so large uploads
        // can be counted and hashed without being kept whole.
        auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) { handle(req, res, &reader); };
        http->Post(".*", withBody);
        http->Put(".*", withBody);
        http->Patch(".*", withBody);
        http->Delete(".*", withBody);
        // An exception in a handler becomes a 500 with its message, so it shows in the client's
        // answer and does not end the thread.
        http->set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
                std::string what = "internal error";
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    what = e.what();
                } catch (...) {
                }
                res.status = 500;
                res.set_content(detailBody(what), "application/json");
            });
    }

    // Reads the body into the record; false when a multipart body does not parse.
    bool readBody(const httplib::Request& req, const httplib::ContentReader* reader,
                  ReceivedRequest& record) {
        if (!reader)
            return true;
        // Limits what is kept of the body, or of each part; sizes and hashes still cover every
        // byte received.
        const std::size_t limit = options.recordLimit;
        if (req.is_multipart_form_data()) {
            // One hasher serves the parts in turn. closePart() stores the digest in the last part,
            // so it must run before the next part is pushed, and once more after the final one.
            crypto::Sha256Hasher hasher;
            auto closePart = [&] {
                if (!record.parts.empty())
                    record.parts.back().sha256 = crypto::hexEncode(hasher.finish());
            };
            const bool ok = (*reader)(
                [&](const httplib::MultipartFormData& header) {
                    closePart();
                    FormPart part;
                    part.name = header.name;
                    if (!header.filename.empty())
                        part.filename = header.filename;
                    if (!header.content_type.empty())
                        part.contentType = header.content_type;
                    record.parts.push_back(std::move(part));
                    return true;
                },
                [&](const char* data, size_t length) {
                    FormPart& part = record.parts.back();
                    part.size += length;
                    record.bodySize += length;
                    hasher.update(std::string_view(data, length));
                    // With a limit of 10 and two pieces of 8 bytes, the first is kept whole and
                    // the second gives min(8, 10 - 8) = 2, while size reaches 16.
                    if (part.content.size() < limit)
                        part.content.append(data, std::min(length, limit - part.content.size()));
                    return true;
                });
            closePart();
            return ok;
        }
        return (*reader)([&](const char* data, size_t length) {
            record.bodySize += length;
            if (record.body.size() < limit)
                record.body.append(data, std::min(length, limit - record.body.size()));
            return true;
        });
    }

    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        ReceivedRequest record;
        record.method = req.method;
        record.path = req.path;
        record.target = req.target;
        // "/a?x=1" gives "x=1"; `path` comes from the library without the query.
        if (const auto mark = req.target.find('?'); mark != std::string::npos)
            record.query = req.target.substr(mark + 1);
        // The library adds the connection's addresses as if they were headers. They are dropped so
        // that the record shows what the client sent.
        for (const auto& [name, value] : req.headers)
            if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
                name != "LOCAL_PORT")
                record.headers.emplace_back(name, value);
        // The body is read before the lock is taken, so a slow upload holds up nobody, and a
        // request shows in the record only once its body is in.
        const bool bodyOk = readBody(req, reader, record);

        std::optional<Answer> answer;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mutex);
            // A release from here on lets this request's stall go, even one made before it stalls.
            generation = stallGeneration;
            // Recorded before any answer is chosen, so stalled, scripted and malformed requests
            // all count.
            received.push_back(record);
            const auto key = std::make_pair(record.method, record.path);
            // One-time answers are used up in the order they were added. An empty queue may stay
            // in the map, hence the second test.
            if (auto it = once.find(key); it != once.end() && !it->second.empty()) {
                answer = std::move(it->second.front());
                it->second.pop_front();
            } else if (auto lastingIt = lasting.find(key); lastingIt != lasting.end()) {
                answer = lastingIt->second;
            }
        }
        changed.notify_all();
        // A script wins even over a malformed body; the 400 applies only where nothing was
        // scripted.
        if (!answer)
            answer = bodyOk ? defaultAnswer(req, record)
                            : Answer::json(400, detailBody("There was an error parsing the body"));
        respond(*answer, res, generation);
    }

    // Waits on the condition instead of sleeping, so stop() cuts a long delay short. Other signals
    // find `stopping` false and the wait goes on.
    void pause(Duration delay) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, delay, [this] { return stopping; });
    }

    void waitForRelease(std::uint64_t generation) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping || stallGeneration != generation; });
    }

    // The order decides which settings count: the delay applies to every answer, a stall then
    // ignores the scripted status and body, and a file ignores the body and its length settings.
    void respond(const Answer& answer, httplib::Response& res, std::uint64_t generation) {
        if (answer.delay > Duration::zero())
            pause(answer.delay);
        if (answer.stall) {
            waitForRelease(generation);
            res.status = 503;
            res.set_content(detailBody("Stalled answer released"), "application/json");
            return;
        }
        if (answer.file) {
            respondWithFile(answer, res);
            return;
        }
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers)
            res.set_header(name, value);
        // An ordinary answer goes out with its true length. Any of the four special settings needs
        // a content provider instead.
        if (!answer.declaredLength && !answer.generatedSize && !answer.stallAfterBytes && !answer.chunked) {
            if (!answer.body.empty() || !answer.contentType.empty())
                res.set_content(answer.body, answer.contentType);
            return;
        }
        // `total` is the full size and `available` what may really be sent. Ten bytes with
        // stallAfterBytes 4 give 10 and 4: four bytes go out, then the answer waits for its
        // release and is cut off.
        const std::uint64_t total = answer.generatedSize.value_or(answer.body.size());
        const std::uint64_t available = std::min(total, answer.stallAfterBytes.value_or(total));
        const bool stallAtEnd = answer.stallAfterBytes.has_value();
        const bool generated = answer.generatedSize.has_value();
        // The library calls the providers after this method has returned and the caller's answer
        // is gone, so they hold copies.
        const std::string body = answer.body;
        const char fill = answer.fill;
        // Writes the body from `offset`; false ends the answer early and closes the connection.
        auto writeFrom = [this, available, stallAtEnd, generated, body, fill,
                          generation](std::uint64_t offset, std::uint64_t length, httplib::DataSink& sink) {
            if (offset >= available) {
                if (stallAtEnd)
                    waitForRelease(generation);
                return false;
            }
            // For 100000 bytes the first call sends 65536 and the second the remaining 34464.
            const auto count = static_cast<size_t>(
                std::min<std::uint64_t>({length, available - offset, static_cast<std::uint64_t>(sendChunk)}));
            if (generated) {
                const std::string chunk(count, fill);
                return sink.write(chunk.data(), chunk.size());
            }
            return sink.write(body.data() + offset, count);
        };
        const std::string type = answer.contentType.empty() ? "application/octet-stream" : answer.contentType;
        if (answer.chunked) {
            res.set_chunked_content_provider(
                type, [writeFrom, total, stallAtEnd](size_t offset, httplib::DataSink& sink) {
                    // done() ends a chunked answer properly. An answer that stalls at its end must
                    // skip it, so that writeFrom() waits there and then breaks off.
                    if (offset >= total && !stallAtEnd) {
                        sink.done();
                        return true;
                    }
                    return writeFrom(offset, total - std::min<std::uint64_t>(offset, total), sink);
                });
            return;
        }
        // Without a declared length this is the real one, and the library stops asking once it has
        // been sent.
        const std::uint64_t declared = answer.declaredLength.value_or(total);
        res.set_content_provider(static_cast<size_t>(declared), type,
                                 [writeFrom](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // Past what is available this closes the connection short of the
                                     // declared length: a truncated answer.
                                     return writeFrom(offset, length, sink);
                                 });
    }

    static void respondWithFile(const Answer& answer, httplib::Response& res) {
        // The descriptor is shared because the provider lambdas are copied and run after this
        // method returns; it must stay open until the last copy is gone.
        auto fd = std::make_shared<ScopedFd>(::open(answer.file->c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        // Asking the open descriptor, not the path, ties the type and size to the very file being
        // read, even if the path is replaced meanwhile. Directories get the 404 too.
        if (fd->get() < 0 || ::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            res.status = 404;
            res.set_content(detailBody("Not Found"), "application/json");
            return;
        }
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers)
            res.set_header(name, value);
        const auto size = static_cast<std::uint64_t>(info.st_size);
        auto writeFrom = [fd, size](std::uint64_t offset, httplib::DataSink& sink) {
            // The caller must keep offset below size, or the unsigned subtraction would wrap
            // around.
            std::string chunk(static_cast<size_t>(std::min<std::uint64_t>(sendChunk, size - offset)), '\0');
            // pread takes its position from the provider's offset, so no file position is kept
            // between calls. If the file has shrunk it returns 0, and the answer breaks off.
            const ssize_t got = ::pread(fd->get(), chunk.data(), chunk.size(), static_cast<off_t>(offset));
            if (got <= 0)
                return false;
            return sink.write(chunk.data(), static_cast<size_t>(got));
        };
        if (answer.chunked) {
            res.set_chunked_content_provider(answer.contentType,
                                             [writeFrom, size](size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= size) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 return writeFrom(offset, sink);
                                             });
            return;
        }
        res.set_content_provider(
            static_cast<size_t>(size), answer.contentType,
            [writeFrom](size_t offset, size_t, httplib::DataSink& sink) { return writeFrom(offset, sink); });
    }

    // The default endpoints.

    std::optional<Answer> authenticate(const ReceivedRequest& record, std::string& token) {
        // Answers with the refusal, or with nothing once `token` is filled. Revocation is checked
        // before strictness, so a revoked token gets its own reason in both modes; outside strict
        // mode any other non-empty token will do.
        auto given = record.header("X-Device-Token");
        if (!given || given->empty())
            return Answer::unauthorized(false);
        std::lock_guard lock(mutex);
        if (revokedTokens.contains(*given))
            return Answer::unauthorized(true);
        if (strictTokens && !issuedTokens.contains(*given))
            return Answer::json(401, detailBody("Unknown device"));
        token = *given;
        return std::nullopt;
    }

    // Caller holds the mutex.
    std::string newToken() {
        // The counter alone makes tokens unique; 12 random bytes add 24 hex digits, as in "dev-1-"
        // followed by those digits.
        std::string token =
            "dev-" + std::to_string(++tokenCounter) + "-" + crypto::hexEncode(crypto::randomBytes(12));
        issuedTokens.insert(token);
        return token;
    }

    // The pairing state of a code as the pair and pair-result calls report it. Caller holds the mutex.
    json pairState(Pairing& pairing) {
        if (!pairing.approved)
            return json{{"status", "pending"}};
        // The token is made at the first call after approval and kept with the code, so a client
        // that asks again receives the same one.
        if (!pairing.deviceToken)
            pairing.deviceToken = newToken();
        return json{{"status", "paired"}, {"device_token", *pairing.deviceToken}};
    }

    // Caller holds the mutex for as long as it uses the pointer: adding a pairing may move the
    // vector's elements.
    Pairing* findPairing(const std::string& code) {
        for (auto& pairing : pairingList)
            if (pairing.code == code)
                return &pairing;
        return nullptr;
    }

    static std::optional<json> parseJsonObject(const std::string& body) {
        // The third argument turns off exceptions: broken JSON comes back as a discarded value and
        // shares the path of valid JSON that is no object.
        json value = json::parse(body, nullptr, false);
        if (value.is_discarded() || !value.is_object())
            return std::nullopt;
        return value;
    }

    // Checks the members of a JSON body; the first problem as a 422 answer.
    struct Rule {
        const char* key;
        bool required;
        // A plain function pointer, so a rule may name one of the tests below or a lambda without
        // captures.
        bool (*check)(const json&);
    };
    static std::optional<Answer> validate(const json& body, std::initializer_list<Rule> rules) {
        for (const Rule& rule : rules) {
            auto it = body.find(rule.key);
            // Null counts as absent: an optional member may be null, while a required one is
            // reported as missing rather than of the wrong type.
            if (it == body.end() || it->is_null()) {
                if (rule.required)
                    return invalidAt(json::array({"body", rule.key}));
                continue;
            }
            if (!rule.check(*it))
                return invalidAt(json::array({"body", rule.key}), "invalid type");
        }
        return std::nullopt;
    }
    static bool isString(const json& v) { return v.is_string(); }
    static bool isNonEmptyString(const json& v) { return v.is_string() && !v.get<std::string>().empty(); }
    static bool isInteger(const json& v) { return v.is_number_integer(); }
    static bool isNumber(const json& v) { return v.is_number(); }
    static bool isIntegerMap(const json& v) {
        return v.is_object() &&
               std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_number_integer(); });
    }

    // Routes by path, then by method. Pairing, configuration and version come before the token
    // check because a client needs them before it has a token. Past that point an unknown path
    // gives 404 without a token, and a bad token gives 401 even where the method is wrong too.
    Answer defaultAnswer(const httplib::Request& req, const ReceivedRequest& record) {
        const std::string& path = record.path;
        const std::string& method = record.method;
        const std::string prefix = "/api/v1/";
        if (!path.starts_with(prefix))
            return notFound();

        if (path == "/api/v1/pair")
            return method == "POST" ? pair(record) : notAllowed();
        if (path == "/api/v1/pair/result")
            return method == "POST" ? pairResultPost(record) : notAllowed();
        // The prefix has 13 characters and "/result" has 7, so more than 20 means the code is not
        // empty. "/api/v1/pair/AB12/result" has 24, and substr(13, 4) gives "AB12".
        if (path.starts_with("/api/v1/pair/") && path.ends_with("/result") && path.size() > 20) {
            if (method != "GET" && method != "HEAD")
                return notAllowed();
            return pairResult(path.substr(13, path.size() - 13 - 7));
        }
        if (path == "/api/v1/public-config") {
            if (method != "GET" && method != "HEAD")
                return notAllowed();
            std::lock_guard lock(mutex);
            return Answer::json(200, publicConfig);
        }
        if (path == "/api/v1/version") {
            if (method != "GET" && method != "HEAD")
                return notAllowed();
            if (!req.has_param("platform"))
                return invalidAt(json::array({"query", "platform"}));
            std::lock_guard lock(mutex);
            return Answer::json(200, versionFeed);
        }

        std::string token;
        // The prefix test also lets longer paths below my/transcripts through; those that match no
        // route end in the last 404, after the token check.
        const bool known = path == "/api/v1/poll" || path == "/api/v1/transcript" ||
                           path == "/api/v1/audio" || path == "/api/v1/diagnostics" ||
                           path == "/api/v1/diagnostics/summary" || path == "/api/v1/support" ||
                           path.starts_with("/api/v1/my/transcripts");
        if (!known)
            return notFound();
        if (auto refused = authenticate(record, token))
            return *refused;

        if (path == "/api/v1/poll")
            return method == "GET" ? poll() : notAllowed();
        if (path == "/api/v1/transcript")
            return method == "POST" ? transcript(record, token) : notAllowed();
        if (path == "/api/v1/audio")
            return method == "POST" ? audio(record, token) : notAllowed();
        if (path == "/api/v1/diagnostics")
            return method == "POST" ? diagnostics(record, token) : notAllowed();
        if (path == "/api/v1/diagnostics/summary")
            return method == "POST" ? jsonPost(record, token, storedSummaries, true) : notAllowed();
        if (path == "/api/v1/support")
            return method == "POST" ? jsonPost(record, token, storedTickets, false) : notAllowed();
        if (path == "/api/v1/my/transcripts")
            return method == "GET" ? listMyTranscripts(req) : notAllowed();
        const std::string_view item = "/api/v1/my/transcripts/";
        const std::string_view suffix = "/markdown";
        if (path.starts_with(item) && path.ends_with(suffix) && path.size() > item.size() + suffix.size()) {
            if (method != "GET")
                return notAllowed();
            // For ".../transcripts/7/markdown" the middle piece is "7". An id that is not a number
            // falls through to the 404.
            if (auto id = parseInteger(path.substr(item.size(), path.size() - item.size() - suffix.size())))
                return markdown(*id);
        }
        return notFound();
    }

    static Answer notAllowed() { return Answer::json(405, detailBody("Method Not Allowed")); }

    Answer pair(const ReceivedRequest& record) {
        auto body = parseJsonObject(record.body);
        if (!body)
            return invalidAt(json::array({"body"}), "invalid JSON");
        if (auto invalid = validate(*body, {{"code", true, isString},
                                            {"device_name", true, isString},
                                            {"platform", true, isString},
                                            {"app_version", true, isString},
                                            {"user_name", false, isString},
                                            {"install_id", false, isString}}))
            return *invalid;
        std::lock_guard lock(mutex);
        Pairing* pairing = findPairing((*body)["code"].get<std::string>());
        if (!pairing)
            return Answer::json(404, detailBody("Неизвестный код"));
        // Keeps the raw text of the latest valid request, so a test can check what the client said
        // about itself.
        pairing->pairBody = record.body;
        return Answer::json(200, pairState(*pairing).dump());
    }

    Answer pairResultPost(const ReceivedRequest& record) {
        {
            // The lock ends with this block because pairResult() takes the same mutex, and
            // std::mutex must not be locked twice by one thread.
            std::lock_guard lock(mutex);
            if (!pairResultByPost)
                return notFound();
        }
        auto body = parseJsonObject(record.body);
        if (!body)
            return invalidAt(json::array({"body"}), "invalid JSON");
        if (auto invalid = validate(*body, {{"code", true, isString}}))
            return *invalid;
        return pairResult((*body)["code"].get<std::string>());
    }

    Answer pairResult(const std::string& code) {
        std::lock_guard lock(mutex);
        Pairing* pairing = findPairing(code);
        // An unknown code is a normal 200 with "expired" here, whereas pair() answers 404 for it.
        if (!pairing)
            return Answer::json(200, json{{"status", "expired"}}.dump());
        return Answer::json(200, pairState(*pairing).dump());
    }

    Answer poll() {
        std::lock_guard lock(mutex);
        // The tasks are copied into the answer before the list is cleared, both under one lock, so
        // each task is handed out exactly once.
        json answer{{"tasks", json(pollTasks)},
                    {"config_version", configVersion},
                    {"server_asr_enabled", serverAsrEnabled},
                    {"diagnostics_enabled", diagnosticsEnabled}};
        pollTasks.clear();
        return Answer::json(200, answer.dump());
    }

    Answer transcript(const ReceivedRequest& record, const std::string& token) {
        auto body = parseJsonObject(record.body);
        if (!body)
            return invalidAt(json::array({"body"}), "invalid JSON");
        if (auto invalid = validate(*body, {{"segments", true, [](const json& v) { return v.is_array(); }},
                                            {"language", false, isString},
                                            {"duration_seconds", false, isInteger},
                                            {"pause_count", false, isInteger},
                                            {"paused_seconds", false, isInteger},
                                            {"client_job_id", false, isString}}))
            return *invalid;
        const json& segments = (*body)["segments"];
        // The location carries the index, so a third segment without an end is reported at
        // ["body","segments",2,"end"]. The first problem ends the check and nothing is stored.
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const json& segment = segments[i];
            if (!segment.is_object())
                return invalidAt(json::array({"body", "segments", i}), "invalid type");
            for (const char* key : {"start", "end"})
                if (!segment.contains(key) || !segment[key].is_number())
                    return invalidAt(json::array({"body", "segments", i, key}));
            for (const char* key : {"speaker", "text"})
                if (!segment.contains(key) || !segment[key].is_string())
                    return invalidAt(json::array({"body", "segments", i, key}));
            for (const char* key : {"noSpeechProb", "avgLogprob", "compressionRatio"})
                if (segment.contains(key) && !segment[key].is_number())
                    return invalidAt(json::array({"body", "segments", i, key}), "invalid type");
        }
        // The lock is taken after all checks, so a refused transcript uses up no id.
        std::lock_guard lock(mutex);
        const std::int64_t id = nextTranscriptId++;
        storedTranscripts.push_back({id, token, record.body});
        return Answer::json(200, json{{"transcript_id", id}, {"status", "ok"}}.dump());
    }

    Answer audio(const ReceivedRequest& record, const std::string& token) {
        if (record.parts.empty())
            return invalidAt(json::array({"body"}), "multipart form expected");
        const auto fields = record.fields();
        for (const char* key : {"client_job_id", "duration_seconds"})
            if (!fields.contains(key))
                return invalidAt(json::array({"body", key}));
        // Form fields arrive as text, so the number is checked by parsing it; the stored field
        // stays text.
        if (!parseInteger(fields.at("duration_seconds")))
            return invalidAt(json::array({"body", "duration_seconds"}), "value is not a valid integer");
        const FormPart* mic = record.part("mic");
        // "mic" must come as a file; a plain field of that name is refused as missing.
        if (!mic || !mic->filename)
            return invalidAt(json::array({"body", "mic"}));
        StoredUpload upload;
        upload.deviceToken = token;
        upload.clientJobIDHeader = record.header("X-Client-Job-Id");
        upload.fields = fields;
        // Every file part is stored, not just the microphone's, in the order received.
        for (const auto& part : record.parts)
            if (part.filename)
                upload.files.push_back(part);
        std::lock_guard lock(mutex);
        upload.transcriptId = nextTranscriptId++;
        storedUploads.push_back(upload);
        return Answer::json(200, json{{"transcript_id", upload.transcriptId}, {"status", "queued"}}.dump());
    }

    Answer diagnostics(const ReceivedRequest& record, const std::string& token) {
        if (record.parts.empty())
            return invalidAt(json::array({"body"}), "multipart form expected");
        StoredReport report;
        report.deviceToken = token;
        report.appVersion = record.header("X-App-Version");
        for (const auto& part : record.parts) {
            // A file part of another name is left out. If several logs arrive, the last one stays.
            if (part.name == "log" && part.filename) {
                report.log = part;
            } else if (!part.filename) {
                report.fields.emplace(part.name, part.content);
                // Keeps the order in which the fields came, with repeats, which a lookup by name
                // cannot show.
                report.fieldOrder.push_back(part.name);
            }
        }
        for (const char* key : {"kind", "event"})
            if (!report.fields.contains(key))
                return invalidAt(json::array({"body", key}));
        std::lock_guard lock(mutex);
        report.reportId = nextReportId++;
        storedReports.push_back(report);
        return Answer::json(200, json{{"status", "ok"}, {"report_id", report.reportId}}.dump());
    }

    Answer jsonPost(const ReceivedRequest& record, const std::string& token,
                    std::vector<StoredJsonPost>& store, bool summary) {
        auto body = parseJsonObject(record.body);
        if (!body)
            return invalidAt(json::array({"body"}), "invalid JSON");
        // `summary` selects both the rules and the status word, while the caller passes the list
        // that belongs to it. That list is touched only under the lock below.
        auto invalid =
            summary ? validate(*body, {{"day", true, isNonEmptyString}, {"counters", true, isIntegerMap}})
                    : validate(*body, {{"message", true, isNonEmptyString},
                                       {"app_version", true, isString},
                                       {"platform", true, isString}});
        if (invalid)
            return *invalid;
        std::lock_guard lock(mutex);
        store.push_back({token, record.header("X-App-Version"), record.body});
        return Answer::json(200, json{{"status", summary ? "ok" : "received"}}.dump());
    }

    Answer listMyTranscripts(const httplib::Request& req) {
        const std::string since = req.get_param_value("since");
        std::int64_t limit = 50;
        if (req.has_param("limit")) {
            auto parsed = parseInteger(req.get_param_value("limit"));
            if (!parsed || *parsed < 1)
                return invalidAt(json::array({"query", "limit"}), "value is not a valid integer");
            limit = *parsed;
        }
        std::lock_guard lock(mutex);
        std::vector<const MyTranscriptEntry*> matching;
        // The bound is inclusive and compares plain text, so it follows time only if all
        // timestamps share one format that sorts by time. An empty `since` takes everything.
        for (const auto& entry : myTranscripts)
            if (since.empty() || entry.updatedAt >= since)
                matching.push_back(&entry);
        std::sort(matching.begin(), matching.end(),
                  [](const auto* a, const auto* b) { return a->updatedAt < b->updatedAt; });
        json items = json::array();
        for (std::size_t i = 0; i < matching.size() && static_cast<std::int64_t>(i) < limit; ++i) {
            const auto& entry = *matching[i];
            json item{{"id", entry.id}, {"started_at", entry.startedAt}, {"updated_at", entry.updatedAt}};
            if (entry.title)
                item["title"] = *entry.title;
            if (entry.durationSeconds)
                item["duration_seconds"] = *entry.durationSeconds;
            items.push_back(std::move(item));
        }
        // With 60 matches and a limit of 50 the client gets the 50 oldest updates and has_more
        // true; with exactly 50 it is false.
        const bool hasMore = static_cast<std::int64_t>(matching.size()) > limit;
        return Answer::json(200, json{{"items", items}, {"has_more", hasMore}}.dump());
    }

    Answer markdown(std::int64_t id) {
        std::lock_guard lock(mutex);
        for (const auto& entry : myTranscripts) {
            if (entry.id == id) {
                Answer answer = Answer::text(200, entry.markdown);
                answer.contentType = "text/markdown; charset=utf-8";
                return answer;
            }
        }
        return notFound();
    }
};

TestServer::TestServer()
    : TestServer(Options{}) {}

TestServer::TestServer(Options options)
    : impl_(std::make_unique<Impl>(options)) {}

TestServer::~TestServer() {
    // A thread that is still joinable when destroyed would end the process, so the server is
    // stopped here at the latest.
    stop();
}

void TestServer::start(const std::string& host, int port) {
    if (impl_->http)
        throw Error("Тестовый сервер уже запущен", VelnorErrorCode::testServerAlreadyRunning);
    {
        std::lock_guard lock(impl_->mutex);
        // Needed for a new start after a stop: left true, every delay and stall would end at once.
        impl_->stopping = false;
    }
    std::unique_ptr<httplib::Server> http;
    // The two server types share only the library's base class, so the function that casts back to
    // the right one is chosen along with the server.
    int (*listeningSocket)(const httplib::Server&) = nullptr;
    if (const auto& tls = impl_->options.tls) {
        auto secure = std::make_unique<HttpsServer>(tls->certificate.c_str(), tls->privateKey.c_str());
        if (!secure->is_valid())
            throw Error("Тестовый сервер не принял сертификат " + tls->certificate.string(),
                        VelnorErrorCode::testServerPortUnavailable);
        http = std::move(secure);
        listeningSocket = [](const httplib::Server& server) {
            return static_cast<const HttpsServer&>(server).listeningSocket();
        };
    } else {
        http = std::make_unique<HttpServer>();
        listeningSocket = [](const httplib::Server& server) {
            return static_cast<const HttpServer&>(server).listeningSocket();
        };
    }
    // At least one worker must exist. Each stalled or delayed answer occupies a worker until it
    // ends, so a test needs more threads than answers it holds back at once.
    const unsigned threads = std::max(1u, impl_->options.threads);
    http->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // One request per connection: nothing lingers in keep-alive waits when the server stops.
    http->set_keep_alive_max_count(1);
    impl_->http = std::move(http);
    impl_->install();

    // Port 0 lets the system choose and gives back its choice. Failure in either case leaves a
    // value that is not positive.
    int bound =
        port == 0 ? impl_->http->bind_to_any_port(host) : (impl_->http->bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        // Dropping the server lets a later start() with another port get past the check at the
        // top.
        impl_->http.reset();
        throw Error("Не удалось открыть порт тестового сервера на " + host,
                    VelnorErrorCode::testServerPortUnavailable);
    }
    ::listen(listeningSocket(*impl_->http), 512);
    impl_->scheme = impl_->options.tls ? "https" : "http";
    impl_->host = host;
    impl_->port = bound;
    // A plain pointer is enough: stop() joins the thread before it destroys the server.
    httplib::Server* server = impl_->http.get();
    impl_->listener = std::thread([server] {
        // The handler threads inherit this mask: writing to a connection the client closed must fail
        // with EPIPE rather than kill the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        server->listen_after_bind();
    });
    // stop() only reaches a server that has begun listening.
    while (!server->is_running())
        std::this_thread::yield();
}

// Order matters: the flag and the signal first free handlers that wait in a stall or delay,
// because the listener finishes only once its workers do. Only after the join may the server go. A
// second call does nothing.
void TestServer::stop() {
    if (!impl_->http)
        return;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->http->stop();
    if (impl_->listener.joinable())
        impl_->listener.join();
    impl_->http.reset();
}

bool TestServer::isRunning() const {
    return impl_->http && impl_->http->is_running();
}

// Holds the bound port, also when the system chose it, and keeps the last one after a stop.
int TestServer::port() const {
    return impl_->port;
}

Url TestServer::baseURL() const {
    return *Url::parse(impl_->scheme + "://" + impl_->host + ":" + std::to_string(impl_->port));
}

// The path is appended as it stands, so it should begin with a slash.
std::string TestServer::urlFor(std::string_view path) const {
    return impl_->scheme + "://" + impl_->host + ":" + std::to_string(impl_->port) + std::string(path);
}

std::string TestServer::otherOriginUrlFor(std::string_view path) const {
    return impl_->scheme + "://localhost:" + std::to_string(impl_->port) + std::string(path);
}

void TestServer::script(std::string method, std::string path, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    // A later script for the same method and path replaces the earlier one.
    impl_->lasting.insert_or_assign(std::make_pair(std::move(method), std::move(path)), std::move(answer));
}

void TestServer::scriptOnce(std::string method, std::string path, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    // Queued behind those already waiting for this method and path; once used up, the lasting
    // script answers again.
    impl_->once[std::make_pair(std::move(method), std::move(path))].push_back(std::move(answer));
}

// Answers already picked by a handler are not affected, since handle() took its own copy.
void TestServer::clearScripts() {
    std::lock_guard lock(impl_->mutex);
    impl_->lasting.clear();
    impl_->once.clear();
}

void TestServer::releaseStalls() {
    {
        std::lock_guard lock(impl_->mutex);
        // A request recorded at 3 goes on when the count becomes 4, and so does one that has not
        // begun to wait yet. Requests recorded afterwards note 4 and stall again, so nothing needs
        // resetting.
        ++impl_->stallGeneration;
    }
    impl_->changed.notify_all();
}

std::vector<ReceivedRequest> TestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

// Compares the method exactly and the path without its query, and returns copies in order of
// arrival.
std::vector<ReceivedRequest> TestServer::requests(std::string_view method, std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<ReceivedRequest> result;
    for (const auto& request : impl_->received)
        if (request.method == method && request.path == path)
            result.push_back(request);
    return result;
}

void TestServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->received.clear();
}

// `count` is the total since the last clearRequests(), not the number still to come, so it returns
// true at once if enough are there and false when time runs out.
bool TestServer::waitForRequests(std::size_t count, Duration timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

std::string TestServer::issueDeviceToken() {
    std::lock_guard lock(impl_->mutex);
    return impl_->newToken();
}

void TestServer::revokeDeviceToken(const std::string& token) {
    std::lock_guard lock(impl_->mutex);
    // The token stays among the issued ones; authenticate() looks at the revoked set first.
    impl_->revokedTokens.insert(token);
}

void TestServer::setStrictTokens(bool strict) {
    std::lock_guard lock(impl_->mutex);
    impl_->strictTokens = strict;
}

void TestServer::addPairingCode(std::string code, bool approved) {
    std::lock_guard lock(impl_->mutex);
    if (Pairing* existing = impl_->findPairing(code)) {
        // A known code just changes its approval; a token already given out and the recorded
        // request stay.
        existing->approved = approved;
        return;
    }
    impl_->pairingList.push_back(Pairing{std::move(code), approved, std::nullopt, std::nullopt});
}

void TestServer::approvePairing(const std::string& code) {
    std::lock_guard lock(impl_->mutex);
    // An unknown code is ignored.
    if (Pairing* pairing = impl_->findPairing(code))
        pairing->approved = true;
}

std::vector<Pairing> TestServer::pairings() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pairingList;
}

void TestServer::setPairResultByPostSupported(bool supported) {
    std::lock_guard lock(impl_->mutex);
    impl_->pairResultByPost = supported;
}

void TestServer::setPublicConfig(std::string json) {
    // The text is served as given, without parsing, so a test can also send a broken
    // configuration.
    std::lock_guard lock(impl_->mutex);
    impl_->publicConfig = std::move(json);
}

std::int64_t TestServer::addPollTask(std::string type, std::optional<std::string> payloadJson) {
    nlohmann::json task{{"type", std::move(type)}};
    // The payload is parsed before the lock and the id are taken, so invalid JSON throws and
    // leaves the queue and the numbering alone.
    if (payloadJson)
        task["payload"] = nlohmann::json::parse(*payloadJson);
    std::lock_guard lock(impl_->mutex);
    const std::int64_t id = impl_->nextPollTaskId++;
    task["id"] = id;
    impl_->pollTasks.push_back(std::move(task));
    return id;
}

void TestServer::setPollSwitches(bool serverAsrEnabled, bool diagnosticsEnabled) {
    std::lock_guard lock(impl_->mutex);
    impl_->serverAsrEnabled = serverAsrEnabled;
    impl_->diagnosticsEnabled = diagnosticsEnabled;
}

void TestServer::setConfigVersion(std::int64_t version) {
    std::lock_guard lock(impl_->mutex);
    impl_->configVersion = version;
}

void TestServer::addMyTranscript(MyTranscriptEntry entry) {
    std::lock_guard lock(impl_->mutex);
    auto& entries = impl_->myTranscripts;
    // An entry with a known id is replaced in place, which lets a test show a transcript changing
    // between two listings.
    const auto same = std::find_if(entries.begin(), entries.end(),
                                   [&](const MyTranscriptEntry& known) { return known.id == entry.id; });
    if (same != entries.end())
        *same = std::move(entry);
    else
        entries.push_back(std::move(entry));
}

void TestServer::setVersionFeed(std::string json) {
    std::lock_guard lock(impl_->mutex);
    impl_->versionFeed = std::move(json);
}

// Like the getters below, returns a copy made under the lock, so the test can read it while
// requests keep arriving.
std::vector<StoredTranscript> TestServer::transcripts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->storedTranscripts;
}

std::vector<StoredUpload> TestServer::uploads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->storedUploads;
}

std::vector<StoredReport> TestServer::reports() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->storedReports;
}

std::vector<StoredJsonPost> TestServer::dailySummaries() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->storedSummaries;
}

std::vector<StoredJsonPost> TestServer::supportTickets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->storedTickets;
}

} // namespace velnor::testserver
