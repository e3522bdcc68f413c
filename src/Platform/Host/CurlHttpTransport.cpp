/*
 * Runs HTTP requests and downloads through libcurl's multi interface on a background thread.
 * send() and download() validate the request, open its body and queue a Transfer with the engine,
 * which is made on first use. The thread takes queued transfers and cancellations under a mutex,
 * gives each accepted transfer a libcurl handle and keeps it in active_ while callbacks read the
 * request body and store the answer. Callbacks that stop a transfer record the reason in its
 * fields, and errorFor() turns that record, or else libcurl's code, into the error. Transfers on
 * the thread end in complete(), which must find them in active_ and settles their promise.
 * Shutdown rejects whatever is still queued or active.
 */
#include "Platform/Host/CurlHttpTransport.hpp"

#include "Platform/Host/CurlLibrary.hpp"
#include "Support/Async.hpp"
#include "Support/Files.hpp"
#include "Support/Uuid.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace velnor {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Headers that the transport writes itself; what a request says for them is ignored.
bool isTransportHeader(std::string_view name) {
    // configure() skips these names, so the length on the wire comes from bodyLength as given to
    // libcurl, not from a field of the caller that could disagree with it.
    for (std::string_view own : {"Content-Length", "Transfer-Encoding", "Host", "Connection", "Expect"})
        if (headerNameEquals(name, own))
            return true;
    return false;
}

// The result is a view into the same characters, so onHeader() copies it into strings before
// libcurl reuses its buffer. Line ends are cut at the back only.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Rounds up, so 0.4 ms becomes 1 and not 0: libcurl reads a time-out of 0 as no limit, and a poll
// of 0 would make the loop spin until the deadline. Values too large for long are clamped.
long millisecondsOf(Duration d) {
    const auto ms = std::chrono::ceil<milliseconds>(d).count();
    return static_cast<long>(std::min<std::int64_t>(ms, std::numeric_limits<long>::max()));
}

// Sole owner of a descriptor: moving leaves -1 behind, and -1 is not closed, so a descriptor is
// closed once.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        // Without this test a move onto itself would close the descriptor and leave the object
        // empty.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }

private:
    void reset() {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }
    int fd_ = -1;
};

// One request in flight. Created by send() on the caller's thread, then owned and touched only by the
// transport's thread.
struct Transfer {
    // Key in active_. Cancel handlers hold this number instead of a pointer, because the transfer
    // may be gone when they run.
    std::uint64_t id = 0;
    HttpRequest request;
    // Empty until submit() fills it; complete() dereferences it without a test, so a transfer has
    // to pass through submit() first.
    std::optional<Promise<HttpResponse>> promise;
    CancelToken cancel;
    std::uint64_t cancelHandler = 0;

    // The transport's table of libcurl; it outlives the transfer.
    const libcurl::Api* curl = nullptr;
    // Null until configure() makes it, and again when libcurl refuses the request. While it is set
    // in an active transfer, complete() takes it for a handle that was added to the multi handle.
    CURL* easy = nullptr;
    // libcurl keeps a pointer to this list and makes no copy, so the list must last as long as the
    // handle.
    curl_slist* headerList = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};

    // The body being sent: bytes of the request, or the open file.
    FileDescriptor file;
    // Fixed by prepareBody() before the transfer is queued. bodyOffset stays between 0 and this
    // length, and onSeek() may move it back.
    std::uint64_t bodyLength = 0;
    std::uint64_t bodyOffset = 0;
    // The errno of a failed read of the body file, 0 when there was none. It is stored at once
    // because later calls may overwrite errno.
    int bodyErrno = 0;
    bool bodyEndedEarly = false;
    // What a streamed body's source threw; the request fails with it.
    std::exception_ptr bodyError;

    // The answer being received.
    std::vector<HttpHeaders::Field> headers;
    std::string body;
    bool capExceeded = false;
    // Taken from the latest status line, so that progress hooks have it before the transfer ends;
    // finish() asks libcurl for the final code itself.
    int status = 0;

    // A download: the body goes to this file instead of `body`.
    FileDescriptor downloadFile;
    std::filesystem::path downloadPath;
    std::function<bool(const DownloadProgress&)> onProgress;
    // Bytes fully written to the file; also the count that the response cap is checked against for
    // a download.
    std::uint64_t downloaded = 0;
    int downloadErrno = 0;
    bool downloadAborted = false;

    // Bytes moved so far as libcurl counts them, to notice progress of an upload on the wire.
    curl_off_t sent = 0;
    curl_off_t received = 0;
    // Start of the current silence. begin() sets it afresh, so time spent in the queue does not
    // count towards the idle time-out.
    SteadyClock::time_point lastActivity = SteadyClock::now();

    explicit Transfer(HttpRequest r)
        : request(std::move(r)) {}
    // libcurl holds raw pointers to this object and to errorText, so its address must not change.
    // Deleting the copies also leaves the class without moves.
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        // The handle goes before the list it refers to. `curl` is still null in a transfer that
        // never reached begin(), which is fine because both pointers are null then too.
        if (easy)
            curl->curl_easy_cleanup(easy);
        if (headerList)
            curl->curl_slist_free_all(headerList);
    }

    void touch() { lastActivity = SteadyClock::now(); }

    // A time-out of zero or less means no idle limit. Otherwise the deadline moves with each
    // touch(): last activity at 10 s and a time-out of 30 s give 40 s.
    std::optional<SteadyClock::time_point> idleDeadline() const {
        if (request.idleTimeout <= Duration::zero())
            return std::nullopt;
        return lastActivity + std::chrono::duration_cast<SteadyClock::duration>(request.idleTimeout);
    }
};

// The length the answer's headers announce; none with a transfer coding or without a usable
// Content-Length.
std::optional<std::uint64_t> announcedLength(const Transfer& transfer) {
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : transfer.headers) {
        // A transfer coding wins over a Content-Length wherever it stands in the list, even after
        // a length has been parsed.
        if (headerNameEquals(name, "Transfer-Encoding"))
            return std::nullopt;
        if (!headerNameEquals(name, "Content-Length"))
            continue;
        // Up to 19 digits always fit in 64 unsigned bits, so stoull() cannot overflow or meet a
        // sign or blank. With repeated usable fields the last one counts.
        if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        length = std::stoull(value);
    }
    return length;
}

// Tells a download's hook how far it got; false when the hook stops the transfer.
bool reportProgress(Transfer& transfer) {
    // Without a hook the transfer just goes on; send() sets none.
    if (!transfer.onProgress)
        return true;
    if (transfer.onProgress(DownloadProgress{.status = transfer.status,
                                             .written = transfer.downloaded,
                                             .expected = announcedLength(transfer)}))
        return true;
    // libcurl reports a stop by a callback as a general write error; this flag lets errorFor()
    // call it a cancellation.
    transfer.downloadAborted = true;
    return false;
}

// Writes the whole piece, continuing after partial writes and interrupted calls. libcurl takes a
// result other than `length` as failure, so a disk error or a refusing hook ends the transfer
// here.
size_t writeToDownload(Transfer& transfer, const char* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(transfer.downloadFile.get(), data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            transfer.downloadErrno = errno;
            return CURL_WRITEFUNC_ERROR;
        }
        done += static_cast<size_t>(n);
    }
    // Counted once the whole piece is on file, so the hook is told of bytes that are already
    // written.
    transfer.downloaded += length;
    return reportProgress(transfer) ? length : CURL_WRITEFUNC_ERROR;
}

// Receives body bytes from libcurl and sends them to the download file if one is open, or else to
// memory.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer->touch();
    const auto& cap = transfer->request.maxResponseBytes;
    const std::uint64_t received =
        transfer->downloadFile.get() >= 0 ? transfer->downloaded : transfer->body.size();
    // Tested before storing, so nothing past the cap is kept. With a cap of 100 and 90 bytes
    // received, a piece of 10 passes and a piece of 11 stops the transfer.
    if (cap && received + length > *cap) {
        transfer->capExceeded = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (transfer->downloadFile.get() >= 0)
        return writeToDownload(*transfer, data, length);
    transfer->body.append(data, length);
    return length;
}

// libcurl hands over one header line per call, with its line end. Returning `length` accepts the
// line, even one that is skipped; another value ends the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer->touch();
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: what came before belonged to an interim (1xx) answer.
        transfer->headers.clear();
        const auto blank = line.find(' ');
        // The three characters after the first blank are the code: in "HTTP/1.1 404 Not Found" the
        // blank is at 8 and characters 9 to 11 give 404. A line without a blank gives 0.
        transfer->status =
            blank == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(blank + 1, 3)).c_str());
        return length;
    }
    // An empty line closes a header block. Interim answers, below 200, are not reported to the
    // hook. Returning 0 for a line that is not empty on the wire makes libcurl stop.
    if (line.empty()) {
        // The end of a final answer's headers: a download learns the announced length before any body.
        if (transfer->status >= 200 && !reportProgress(*transfer))
            return 0;
        return length;
    }
    // A line that starts with a blank continues the previous field: value "a" followed by the line
    // "  b" becomes "a b". Without an earlier field it is handled as an ordinary line.
    if ((line.front() == ' ' || line.front() == '\t') && !transfer->headers.empty()) {
        auto& value = transfer->headers.back().second;
        value += ' ';
        value += trimmed(line);
        return length;
    }
    // Lines without a colon or without a name are skipped and do not fail the answer. The first
    // colon splits, so "Time: 10:30" keeps "10:30" as its value.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return length;
    transfer->headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                   std::string(trimmed(line.substr(colon + 1))));
    return length;
}

// Supplies the next piece of the request body from memory, a stream or a file, at bodyOffset. A
// short piece is fine, as libcurl asks again; 0 tells it that the body is complete.
size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::uint64_t remaining = transfer->bodyLength - transfer->bodyOffset;
    // Limited to what is left of the declared length, so a file that has grown since it was opened
    // sends no extra bytes. With 1000 declared and 900 sent, at most 100 are read.
    const size_t wanted = static_cast<size_t>(std::min<std::uint64_t>(size * count, remaining));
    if (wanted == 0)
        return 0;
    if (const auto* bytes = std::get_if<std::string>(&transfer->request.body)) {
        std::memcpy(buffer, bytes->data() + transfer->bodyOffset, wanted);
        transfer->bodyOffset += wanted;
        return wanted;
    }
    if (const auto* stream = std::get_if<StreamBody>(&transfer->request.body)) {
        // Nothing may be thrown through libcurl: the error is kept and ends the transfer.
        try {
            const std::size_t got = stream->source->readAt(transfer->bodyOffset, buffer, wanted);
            // Since `wanted` is above 0 here, a result of 0 means the source ran dry too soon. A
            // result above `wanted` would push bodyOffset past bodyLength and make `remaining`
            // wrap around, so it ends the transfer as well.
            if (got == 0 || got > wanted) {
                transfer->bodyEndedEarly = true;
                return CURL_READFUNC_ABORT;
            }
            transfer->bodyOffset += got;
            return got;
        } catch (...) {
            transfer->bodyError = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }
    ssize_t got;
    do {
        // Reads at an explicit offset, so the descriptor's own position plays no part and onSeek()
        // needs to change nothing but bodyOffset.
        got = ::pread(transfer->file.get(), buffer, wanted, static_cast<off_t>(transfer->bodyOffset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        transfer->bodyErrno = errno;
        return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
        // The file became shorter than the length the request declared.
        transfer->bodyEndedEarly = true;
        return CURL_READFUNC_ABORT;
    }
    transfer->bodyOffset += static_cast<std::uint64_t>(got);
    return static_cast<size_t>(got);
}

// Counts as activity only what reached the wire, not what was read into libcurl's buffer.
int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* transfer = static_cast<Transfer*>(user);
    // libcurl also calls this when nothing has moved, so the totals are compared with the last
    // ones seen. Calling touch() each time would keep a silent transfer from reaching its idle
    // deadline.
    if (sent != transfer->sent || received != transfer->received) {
        transfer->sent = sent;
        transfer->received = received;
        transfer->touch();
    }
    return 0;
}

// Lets libcurl rewind the body when it has to send it again on a fresh connection.
int onSeek(void* user, curl_off_t offset, int origin) {
    auto* transfer = static_cast<Transfer*>(user);
    // An offset equal to bodyLength is accepted: the next onRead() then returns 0.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > transfer->bodyLength)
        return CURL_SEEKFUNC_CANTSEEK;
    transfer->bodyOffset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Turns a failed transfer into the exception its caller gets. The callbacks' own records are
// tested before `code`, because libcurl reports a callback's refusal with a general code that
// hides the cause.
std::exception_ptr errorFor(const Transfer& transfer, CURLcode code) {
    std::string detail = transfer.curl->curl_easy_strerror(code);
    if (transfer.errorText[0] != '\0')
        detail += std::string(": ") + transfer.errorText;
    // Captures `detail` by reference, so the branches below can replace the text before they call
    // it.
    auto failure = [&](std::int64_t urlCode, std::exception_ptr underlying = nullptr) {
        return std::make_exception_ptr(UrlError(urlCode, detail, std::move(underlying)));
    };

    if (transfer.downloadAborted) {
        detail = "stopped by the download's progress hook";
        return failure(UrlErrorCode::cancelled);
    }
    if (transfer.downloadErrno != 0)
        return std::make_exception_ptr(
            fileError(transfer.downloadErrno, FileAction::write, transfer.downloadPath));
    // The cap is hit either in onWrite() or by libcurl's own size limit. Both are in force only
    // when maxResponseBytes is set, which is why it can be dereferenced here.
    if (transfer.capExceeded || code == CURLE_FILESIZE_EXCEEDED) {
        detail = "answer longer than " + std::to_string(*transfer.request.maxResponseBytes) + " bytes";
        return failure(UrlErrorCode::dataLengthExceedsMaximum);
    }
    // Passed on unchanged, so the caller sees the source's own exception type.
    if (transfer.bodyError)
        return transfer.bodyError;
    if (transfer.bodyEndedEarly && std::holds_alternative<StreamBody>(transfer.request.body)) {
        detail = "streamed body ended before its declared length";
        return failure(UrlErrorCode::requestBodyStreamExhausted);
    }
    if (const auto* file = std::get_if<FileBody>(&transfer.request.body)) {
        if (transfer.bodyErrno != 0)
            return failure(
                UrlErrorCode::requestBodyStreamExhausted,
                std::make_exception_ptr(fileError(transfer.bodyErrno, FileAction::read, file->path)));
        if (transfer.bodyEndedEarly) {
            detail = "body file ended before its declared length";
            return failure(UrlErrorCode::requestBodyStreamExhausted);
        }
    }

    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return failure(UrlErrorCode::cannotFindHost);
    case CURLE_COULDNT_CONNECT: {
        // A failed connection is told apart by the system's errno: no route to a network, or the
        // interface down, means being offline, and the rest means that the host did not accept.
        long osErrno = 0;
        transfer.curl->curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &osErrno);
        if (osErrno == ENETUNREACH || osErrno == ENETDOWN)
            return failure(UrlErrorCode::notConnectedToInternet);
        return failure(UrlErrorCode::cannotConnectToHost);
    }
    // Covers libcurl's own limits, such as totalTimeout. Idle time-outs do not pass here;
    // expireIdleAndNextWait() makes their error itself.
    case CURLE_OPERATION_TIMEDOUT:
        return failure(UrlErrorCode::timedOut);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return failure(UrlErrorCode::networkConnectionLost);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return failure(UrlErrorCode::badServerResponse);
    case CURLE_URL_MALFORMAT:
        return failure(UrlErrorCode::badURL);
    // A certificate that was refused is kept apart from the other TLS failures below.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return failure(UrlErrorCode::serverCertificateUntrusted);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
        return failure(UrlErrorCode::secureConnectionFailed);
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_READ_ERROR:
        return failure(UrlErrorCode::requestBodyStreamExhausted);
    default:
        return failure(UrlErrorCode::unknown);
    }
}

} // namespace

// Certificate authorities added to each connection's store beside the system's.
class CurlHttpTransport::Authorities {
public:
    explicit Authorities(const std::filesystem::path& pemFile) {
        const std::string pem = readFile(pemFile, 4u << 20);
        // The BIO reads straight from `pem` without copying, so `pem` must outlive it.
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        // Reads certificates one after another and stops at the first call that yields none, which
        // includes the end of the text.
        while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
            certificates_.push_back(certificate);
        BIO_free(bio);
        // Throwing from the constructor skips the destructor, but the list is empty at this point,
        // so no certificate is lost.
        if (certificates_.empty())
            throw Error("В файле " + pemFile.string() + " нет сертификата", std::string(ErrorDomain::posix),
                        EINVAL);
    }
    Authorities(const Authorities&) = delete;
    Authorities& operator=(const Authorities&) = delete;
    // Gives up this object's references. A store that received a certificate holds its own, so the
    // order in which they go does not matter.
    ~Authorities() {
        for (X509* certificate : certificates_)
            X509_free(certificate);
    }

    bool empty() const { return certificates_.empty(); }

    // libcurl's hook on a connection's TLS context, before its handshake.
    static CURLcode addTo(CURL*, void* context, void* user) {
        // The store belongs to the context and is not freed here. `user` is the plain pointer set
        // in configure(), kept alive by the engine's authorities_.
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
        for (X509* certificate : static_cast<Authorities*>(user)->certificates_)
            X509_STORE_add_cert(store, certificate); // already there is no error worth stopping for
        return CURLE_OK;
    }

private:
    std::vector<X509*> certificates_;
};

// Owns the multi handle and the thread that drives it. Other threads reach it through submit(),
// cancel(), shutdown() and newId(); the private methods run on its thread.
class CurlHttpTransport::Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(const libcurl::Api& curl, std::shared_ptr<Authorities> authorities)
        : curl_(curl)
        , authorities_(std::move(authorities)) {
        multi_ = curl_.curl_multi_init();
        if (!multi_)
            throw UrlError(UrlErrorCode::unknown, "curl_multi_init failed");
    }

    ~Engine() {
        // The thread uses multi_, so it has to be ended before the handle is cleaned up.
        shutdown();
        curl_.curl_multi_cleanup(multi_);
    }

    // To be called once: assigning over a thread that is still joinable would terminate the
    // program.
    void startThread() {
        thread_ = std::thread([this] { run(); });
    }

    // Called on any thread; the transfer runs on the transport's thread from here on.
    void submit(std::unique_ptr<Transfer> transfer, Promise<HttpResponse> promise) {
        transfer->promise = promise;
        transfer->cancel = promise.cancellation();
        if (transfer->cancel) {
            // The handler holds a weak reference, so a cancel token that lives long does not keep
            // the engine alive, and a late cancellation does nothing.
            std::weak_ptr<Engine> weak = weak_from_this();
            const std::uint64_t id = transfer->id;
            transfer->cancelHandler = transfer->cancel->addHandler([weak, id] {
                if (auto engine = weak.lock())
                    engine->cancel(id);
            });
        }
        {
            std::lock_guard lock(mutex_);
            // Tested under the lock that guards the queue. A transfer is thus either queued before
            // run() takes the leftovers for the last time, or refused here, and no promise is left
            // unsettled in between.
            if (!stopping_) {
                incoming_.push_back(std::move(transfer));
                transfer = nullptr;
            }
        }
        if (transfer) {
            // The handler is removed before the transfer is dropped, as complete() does for
            // transfers that were accepted.
            if (transfer->cancel)
                transfer->cancel->removeHandler(transfer->cancelHandler);
            promise.reject(UrlError(UrlErrorCode::cancelled, "the transport has shut down"));
            return;
        }
        // The thread may be asleep in curl_multi_poll() for up to a second. This is a multi call
        // that libcurl allows from another thread.
        curl_.curl_multi_wakeup(multi_);
    }

    // Only queues the id and wakes the thread, which alone may touch the transfer. An id that is
    // no longer active is ignored there.
    void cancel(std::uint64_t id) {
        {
            std::lock_guard lock(mutex_);
            cancels_.push_back(id);
        }
        curl_.curl_multi_wakeup(multi_);
    }

    void shutdown() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_.curl_multi_wakeup(multi_);
        // Makes a second call harmless: the transport's destructor calls this first and the
        // engine's own destructor calls it again.
        if (!thread_.joinable())
            return;
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }

    // Starts at 1 and counts up, giving ids that are unique within this engine from whichever
    // thread asks.
    std::uint64_t newId() { return nextId_.fetch_add(1); }

private:
    void run() {
        // Linux allows a thread name of 15 characters; this one has 11.
        pthread_setname_np(pthread_self(), "velnor-http");
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> incoming;
            std::vector<std::uint64_t> cancels;
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    break;
                // The queues are swapped out so that the rest of the round runs without the mutex.
                // A progress hook called from curl_multi_perform() may then cancel or send without
                // a deadlock.
                incoming.swap(incoming_);
                cancels.swap(cancels_);
            }
            for (auto& transfer : incoming)
                begin(std::move(transfer));
            // Handled after the new transfers have begun, so a cancellation taken in the same
            // round finds its transfer. Ids that finished earlier, or that appear twice, find
            // nothing.
            for (std::uint64_t id : cancels)
                if (auto it = active_.find(id); it != active_.end())
                    complete(it->second.get(), std::make_exception_ptr(CancellationError()));

            int running = 0;
            // The read, write, header and progress callbacks run inside this call, on this thread.
            curl_.curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_.curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                Transfer* transfer = nullptr;
                curl_.curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
                // The result is passed by value because finish() removes the handle, after which
                // libcurl's message is no longer valid.
                finish(transfer, message->data.result);
            }
            // The wait is worked out first, which also fails the idle transfers. The poll then
            // ends on socket activity, a wakeup or that time.
            curl_.curl_multi_poll(multi_, nullptr, 0, expireIdleAndNextWait(), nullptr);
        }

        std::vector<std::unique_ptr<Transfer>> waiting;
        {
            std::lock_guard lock(mutex_);
            waiting.swap(incoming_);
        }
        auto shutDown = [] {
            return std::make_exception_ptr(UrlError(UrlErrorCode::cancelled, "the transport has shut down"));
        };
        for (auto& transfer : waiting) {
            // These were never begun and have no libcurl handle. They enter active_ only because
            // complete() looks its transfer up there.
            Transfer* raw = transfer.get();
            active_.emplace(raw->id, std::move(transfer));
            complete(raw, shutDown());
        }
        // Starts from begin() each time, since complete() erases the entry and so invalidates an
        // iterator to it.
        while (!active_.empty())
            complete(active_.begin()->second.get(), shutDown());
    }

    // Puts the transfer into active_ before anything can fail, so the early exits can use
    // complete().
    void begin(std::unique_ptr<Transfer> owned) {
        Transfer* transfer = owned.get();
        transfer->curl = &curl_;
        active_.emplace(transfer->id, std::move(owned));
        // Catches a cancellation that fired between addHandler() and queueing: its id may have
        // been taken in an earlier round, when no such transfer was active yet.
        if (transfer->cancel && transfer->cancel->isCancelled()) {
            complete(transfer, std::make_exception_ptr(CancellationError()));
            return;
        }
        transfer->touch();
        if (!configure(*transfer) || curl_.curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
            // The handle never joined the multi handle, so it is freed here and set to null;
            // complete() would otherwise try to remove it.
            if (transfer->easy) {
                curl_.curl_easy_cleanup(transfer->easy);
                transfer->easy = nullptr;
            }
            complete(transfer,
                     std::make_exception_ptr(UrlError(UrlErrorCode::unknown, "libcurl refused the request")));
        }
    }

    // Creates and sets up the handle. On false, begin() frees it, and the header list goes with
    // the transfer.
    bool configure(Transfer& transfer) {
        CURL* easy = curl_.curl_easy_init();
        if (!easy)
            return false;
        transfer.easy = easy;
        const HttpRequest& request = transfer.request;
        bool ok = true;
        // After the first failure the remaining options are skipped. libcurl copies string values,
        // so temporaries will do, but it keeps the error buffer, header list and user pointers as
        // given, and these must outlive the handle.
        auto set = [&](CURLoption option, auto value) {
            ok = ok && curl_.curl_easy_setopt(easy, option, value) == CURLE_OK;
        };

        set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
        set(CURLOPT_URL, request.url.toString().c_str());
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_ERRORBUFFER, transfer.errorText);
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        if (authorities_) {
            set(CURLOPT_SSL_CTX_FUNCTION, &Authorities::addTo);
            set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(authorities_.get()));
        }
        set(CURLOPT_TCP_KEEPALIVE, 1L);
        set(CURLOPT_WRITEFUNCTION, &onWrite);
        set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
        set(CURLOPT_HEADERFUNCTION, &onHeader);
        set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &onProgress);
        set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
        // Zero or less leaves the whole request without a time limit.
        if (request.totalTimeout > Duration::zero())
            set(CURLOPT_TIMEOUT_MS, millisecondsOf(request.totalTimeout));
        // Lets libcurl refuse an answer by its announced length; onWrite() counts the bytes that
        // really arrive. A cap of 0 means no limit to libcurl, so there onWrite() alone stops the
        // first byte.
        if (request.maxResponseBytes)
            set(CURLOPT_MAXFILESIZE_LARGE,
                static_cast<curl_off_t>(std::min<std::uint64_t>(*request.maxResponseBytes,
                                                                std::numeric_limits<curl_off_t>::max())));

        const bool hasBody = !std::holds_alternative<std::monostate>(request.body);
        // POST, PUT and PATCH announce a length even without a body, namely 0. GET and HEAD send
        // none even if the request holds one. Another method, such as DELETE, sends a body only
        // when it has one.
        const bool sendsBody =
            request.method != "GET" && request.method != "HEAD" &&
            (hasBody || request.method == "POST" || request.method == "PUT" || request.method == "PATCH");
        if (request.method == "HEAD") {
            set(CURLOPT_NOBODY, 1L);
        } else if (sendsBody) {
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.bodyLength));
            set(CURLOPT_READFUNCTION, &onRead);
            set(CURLOPT_READDATA, static_cast<void*>(&transfer));
            set(CURLOPT_SEEKFUNCTION, &onSeek);
            set(CURLOPT_SEEKDATA, static_cast<void*>(&transfer));
            set(CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
            // The transfer is still a POST to libcurl with only the method's name replaced, so a
            // PUT of 5 bytes uses the same read and seek callbacks.
            if (request.method != "POST")
                set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else if (request.method == "GET") {
            set(CURLOPT_HTTPGET, 1L);
        } else {
            set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }

        curl_slist* list = nullptr;
        auto append = [&](const std::string& line) {
            // On failure libcurl returns null and leaves the old list intact, so `list` is kept
            // and can still be freed.
            if (curl_slist* grown = curl_.curl_slist_append(list, line.c_str()))
                list = grown;
            else
                ok = false;
        };
        for (const auto& [name, value] : request.headers.fields()) {
            if (isTransportHeader(name))
                continue;
            // "Name;" is libcurl's way of sending a field with an empty value ("Name:" would remove it).
            append(value.empty() ? name + ";" : name + ": " + value);
        }
        // The platform waits for no 100 Continue, and leaves out a Content-Type nobody asked for.
        append("Expect:");
        // For a POST libcurl would add its form type by itself; a name with a colon and no value
        // removes that default.
        if (sendsBody && !request.headers.contains("Content-Type"))
            append("Content-Type:");
        // Handed to the transfer even when something failed, so its destructor frees the list.
        transfer.headerList = list;
        set(CURLOPT_HTTPHEADER, list);
        return ok;
    }

    // An HTTP error status is not a failure here: a 404 that arrived whole resolves the promise
    // with status 404. Only libcurl's own result code leads to errorFor().
    void finish(Transfer* transfer, CURLcode code) {
        if (code != CURLE_OK) {
            complete(transfer, errorFor(*transfer, code));
            return;
        }
        long status = 0;
        curl_.curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        HttpHeaders headers;
        // Moving the fields out is fine because complete() destroys the transfer right after. For
        // a download, `body` is empty, as the bytes went to the file.
        for (auto& [name, value] : transfer->headers)
            headers.add(std::move(name), std::move(value));
        HttpResponse response{.status = static_cast<int>(status),
                              .headers = std::move(headers),
                              .body = std::move(transfer->body),
                              .url = transfer->request.url};
        complete(transfer, nullptr, std::move(response));
    }

    // Ends a transfer with an error, or with `response` when `error` is null, and forgets it.
    void complete(Transfer* transfer, std::exception_ptr error, std::optional<HttpResponse> response = {}) {
        // The lookup is not tested: the transfer must be in active_. `transfer` dangles once this
        // method returns, so callers must not use it again.
        auto it = active_.find(transfer->id);
        std::unique_ptr<Transfer> owned = std::move(it->second);
        active_.erase(it);
        // A handle must leave the multi handle before it is cleaned up, which the transfer's
        // destructor does.
        if (owned->easy)
            curl_.curl_multi_remove_handle(multi_, owned->easy);
        if (owned->cancel)
            owned->cancel->removeHandler(owned->cancelHandler);
        // The promise is copied out and the transfer destroyed before settling. Code waiting for
        // the answer therefore finds the download's descriptor closed and the cancel handler gone.
        Promise<HttpResponse> promise = *owned->promise;
        owned.reset();
        if (error)
            promise.reject(std::move(error));
        else
            promise.resolve(std::move(*response));
    }

    // Fails the transfers that have been silent for their idle time-out; gives how long to wait for
    // sockets before the next check.
    int expireIdleAndNextWait() {
        const auto now = SteadyClock::now();
        // Collected first and completed afterwards, because complete() erases from active_ and
        // would break the loop over it.
        std::vector<Transfer*> expired;
        std::optional<SteadyClock::time_point> nearest;
        for (auto& [id, transfer] : active_) {
            const auto deadline = transfer->idleDeadline();
            if (!deadline)
                continue;
            if (*deadline <= now)
                expired.push_back(transfer.get());
            else if (!nearest || *deadline < *nearest)
                nearest = deadline;
        }
        for (Transfer* transfer : expired) {
            const auto idle = std::chrono::duration_cast<milliseconds>(transfer->request.idleTimeout).count();
            complete(transfer,
                     std::make_exception_ptr(UrlError(UrlErrorCode::timedOut,
                                                      "no data moved for " + std::to_string(idle) + " ms")));
        }

        // At most a second, shortened by libcurl's timer and the nearest idle deadline. With
        // libcurl asking for 200 ms and a deadline 50.2 ms away, the wait is 51 ms, rounded up so
        // that the deadline has passed on waking. A curlWait of -1 means libcurl has no timer.
        long wait = 1000;
        long curlWait = -1;
        curl_.curl_multi_timeout(multi_, &curlWait);
        if (curlWait >= 0)
            wait = std::min(wait, curlWait);
        if (nearest)
            wait = std::min(wait, millisecondsOf(*nearest - now));
        // Transfers were just completed, so the loop goes round again at once without sleeping.
        if (!expired.empty())
            wait = 0;
        return static_cast<int>(std::max(wait, 0L));
    }

    // A copy of the function table, to which each begun transfer points; those transfers are gone
    // before the engine is.
    const libcurl::Api curl_;
    const std::shared_ptr<Authorities> authorities_;
    CURLM* multi_ = nullptr;
    std::thread thread_;

    // Guards stopping_, incoming_ and cancels_, which are shared with the calling threads.
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Transfer>> incoming_;
    std::vector<std::uint64_t> cancels_;

    std::atomic<std::uint64_t> nextId_{1};

    // The transport's thread only.
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
};

CurlHttpTransport::CurlHttpTransport()
    : CurlHttpTransport(Options{}) {}

// The authority file is read here, so an unreadable file or one without a certificate throws from
// the constructor and not from a later send.
CurlHttpTransport::CurlHttpTransport(Options options)
    : library_(std::move(options.library))
    , authorities_(options.extraTrustedAuthority
                       ? std::make_shared<Authorities>(*options.extraTrustedAuthority)
                       : nullptr) {}

CurlHttpTransport::~CurlHttpTransport() {
    // Under the lock: the engine may have been made by a send on another thread.
    std::shared_ptr<Engine> engine;
    {
        // Only the pointer is copied under the lock. Waiting for the thread while holding it could
        // deadlock with a hook on that thread that calls send() and so engine().
        std::lock_guard lock(engineMutex_);
        engine = engine_;
    }
    if (engine)
        engine->shutdown();
}

// Makes the engine on first use. If libcurl cannot be loaded it throws and leaves engine_ empty,
// so the next request tries again.
std::shared_ptr<CurlHttpTransport::Engine> CurlHttpTransport::engine() {
    std::lock_guard lock(engineMutex_);
    if (engine_)
        return engine_;
    std::optional<libcurl::Api> curl;
    std::string error;
    if (library_.empty()) {
        if (const libcurl::Api* shared = libcurl::load())
            curl = *shared;
        else
            error = libcurl::loadFailure();
    } else {
        curl = libcurl::loadApi(library_, error);
    }
    if (!curl)
        throw UrlError(UrlErrorCode::unknown, error);
    engine_ = std::make_shared<Engine>(*curl, authorities_);
    engine_->startThread();
    return engine_;
}

namespace {

// Opens what the request's body is read from. Throws as send() documents.
void prepareBody(Transfer* transfer) {
    if (const auto* bytes = std::get_if<std::string>(&transfer->request.body)) {
        transfer->bodyLength = bytes->size();
    } else if (const auto* stream = std::get_if<StreamBody>(&transfer->request.body)) {
        if (!stream->source)
            throw UrlError(UrlErrorCode::requestBodyStreamExhausted, "streamed body without a source");
        transfer->bodyLength = stream->source->length();
    } else if (const auto* file = std::get_if<FileBody>(&transfer->request.body)) {
        // Opened before the transfer is queued and kept open, so renaming or replacing the path
        // later does not change what is sent.
        FileDescriptor fd(::open(file->path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0)
            throw fileError(errno, FileAction::read, file->path);
        // Asks the open descriptor and not the path, so the checks concern the very file that will
        // be read.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            throw fileError(errno, FileAction::read, file->path);
        if (!S_ISREG(st.st_mode))
            throw fileError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, FileAction::read, file->path);
        // A longer file is accepted and sent in part: with 100 declared and 120 on disk, the first
        // 100 bytes go out.
        if (static_cast<std::uint64_t>(st.st_size) < file->length)
            throw UrlError(UrlErrorCode::requestBodyStreamExhausted,
                           "body file " + file->path.string() + " is shorter than its declared length");
        // Handed over after the checks have passed; on the throws above, the local owner closes
        // the descriptor.
        transfer->file = std::move(fd);
        transfer->bodyLength = file->length;
    }
}

} // namespace

Task<HttpResponse> CurlHttpTransport::send(HttpRequest request) {
    validateRequest(request);
    std::shared_ptr<Engine> engine = this->engine();
    auto transfer = std::make_unique<Transfer>(std::move(request));
    transfer->id = engine->newId();
    // Runs before the transfer is queued, so a missing or short body file fails the task without
    // any network traffic.
    prepareBody(transfer.get());
    co_return co_await Promise<HttpResponse>::await(
        [&](Promise<HttpResponse> promise) { engine->submit(std::move(transfer), std::move(promise)); });
}

Task<HttpDownloadResponse> CurlHttpTransport::download(HttpDownloadRequest request) {
    validateRequest(request.request);
    std::shared_ptr<Engine> engine = this->engine();
    auto transfer = std::make_unique<Transfer>(std::move(request.request));
    transfer->id = engine->newId();
    // Comes before the download file is created, so a bad request body leaves no empty file
    // behind.
    prepareBody(transfer.get());
    const std::filesystem::path path = request.folder / ("velnor-download-" + Uuid::random().toString());
    // The open descriptor is what makes onWrite() choose the file over memory. Mode 0600 limits
    // access to the owner.
    transfer->downloadFile = FileDescriptor(createExclusiveFile(path, 0600).release());
    transfer->downloadPath = path;
    transfer->onProgress = std::move(request.onProgress);

    std::exception_ptr failure;
    std::optional<HttpResponse> response;
    try {
        // The transfer, and the file's descriptor with it, is gone by the time the answer arrives.
        response = co_await Promise<HttpResponse>::await(
            [&](Promise<HttpResponse> promise) { engine->submit(std::move(transfer), std::move(promise)); });
    } catch (...) {
        failure = std::current_exception();
    }
    std::error_code ignored;
    if (failure) {
        // Whatever ended the transfer, cancellation included, the partial file is removed. An
        // error in removing it is dropped so that it does not hide the first one.
        std::filesystem::remove(path, ignored);
        std::rethrow_exception(failure);
    }
    // Measured on the finished file. The file stays in place for the caller, also when the status
    // is an HTTP error; if its size cannot be read, 0 is reported.
    const auto size = std::filesystem::file_size(path, ignored);
    co_return HttpDownloadResponse{.status = response->status,
                                   .headers = std::move(response->headers),
                                   .file = path,
                                   .size = ignored ? 0 : size,
                                   .url = std::move(response->url)};
}

} // namespace velnor
