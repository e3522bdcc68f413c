/*
 * Wraps OpenSSL digests and random bytes, and converts bytes to and from hex and Base64 text. The
 * one-shot hashes and the streaming hasher share one path: newContext starts a context, feed adds
 * data, and finalDigest closes it into a fixed-size array. Text overloads view the string's bytes
 * and call the byte versions. An OpenSSL failure throws through fail, whereas malformed text makes
 * a decoder return nullopt.
 */
#include "Support/Crypto.hpp"

#include "Support/Error.hpp"

#include <algorithm>
#include <climits>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <utility>

namespace velnor::crypto {

namespace {

// Borrows the characters without copying, so the text must outlive the returned span.
std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

[[noreturn]] void fail(const char* what) {
    throw Error(std::string("Ошибка криптографии: ") + what, VelnorErrorCode::cryptoFailure, nullptr,
                "CryptoError");
}

struct MdContextDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

MdContext newContext(const EVP_MD* md) {
    MdContext ctx(EVP_MD_CTX_new());
    // ctx already owns the context here, so it is freed when fail throws.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        fail("digest init");
    return ctx;
}

void feed(EVP_MD_CTX* ctx, std::span<const std::uint8_t> data) {
    // An empty span may hold a null pointer, so it skips OpenSSL; hashing no data still yields the
    // digest of the empty message.
    if (!data.empty() && EVP_DigestUpdate(ctx, data.data(), data.size()) != 1)
        fail("digest update");
}

// N must match the algorithm's digest size: OpenSSL writes the full digest into out before length
// is compared, so a smaller N would overrun the array.
template <std::size_t N> std::array<std::uint8_t, N> finalDigest(EVP_MD_CTX* ctx) {
    std::array<std::uint8_t, N> out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != N)
        fail("digest final");
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
    MdContext ctx = newContext(md);
    feed(ctx.get(), data);
    return finalDigest<N>(ctx.get());
}

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Valid digits are 0 to 15, so a negative value can mark a bad character.
    return -1;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

Sha1Digest sha1(std::span<const std::uint8_t> data) {
    return digest<20>(EVP_sha1(), data);
}
Sha1Digest sha1(std::string_view data) {
    return sha1(asBytes(data));
}
Sha256Digest sha256(std::span<const std::uint8_t> data) {
    return digest<32>(EVP_sha256(), data);
}
Sha256Digest sha256(std::string_view data) {
    return sha256(asBytes(data));
}

std::string sha1Hex(std::string_view data) {
    return hexEncode(sha1(data));
}
std::string sha256Hex(std::string_view data) {
    return hexEncode(sha256(data));
}

struct Sha256Hasher::Impl {
    MdContext ctx = newContext(EVP_sha256());
};

Sha256Hasher::Sha256Hasher()
    : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(std::span<const std::uint8_t> data) {
    // A moved-from hasher has no Impl; it gets a new one and starts an empty message.
    if (!impl_)
        impl_ = std::make_unique<Impl>();
    feed(impl_->ctx.get(), data);
}

void Sha256Hasher::update(std::string_view data) {
    update(asBytes(data));
}

Sha256Digest Sha256Hasher::finish() {
    if (!impl_)
        impl_ = std::make_unique<Impl>();
    Sha256Digest out = finalDigest<32>(impl_->ctx.get());
    // A finalised context takes no more data until it is initialised again. Doing so here lets the
    // next update begin a new message on the same hasher.
    if (EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1)
        fail("digest init");
    return out;
}

void fillRandom(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int count; large requests go in pieces.
    while (!out.empty()) {
        const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
        // A failure in a later piece throws with earlier pieces already written, so the buffer
        // counts as filled only when the call returns.
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1)
            fail("random bytes");
        out = out.subspan(chunk);
    }
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    fillRandom(out);
    return out;
}

std::string hexEncode(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t byte : data) {
        // High half first: 0x4F gives "4f".
        out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 0x0F]);
    }
    return out;
}

std::string hexEncode(std::string_view data) {
    return hexEncode(asBytes(data));
}

std::optional<Bytes> hexDecode(std::string_view text) {
    // Each byte needs two digits, so an odd length is refused. Empty text decodes to empty bytes,
    // not to nullopt.
    if (text.size() % 2 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

std::string base64Encode(std::span<const std::uint8_t> data) {
    std::string out;
    // Rounds up to whole groups of three bytes, four characters each: 4 bytes reserve (4 + 2) / 3
    // * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Packs three bytes into 24 bits, first byte on top, which the shifts below cut into four
        // 6-bit alphabet indexes.
        const std::uint32_t n = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
        out.push_back(kBase64Alphabet[n >> 18 & 63]);
        out.push_back(kBase64Alphabet[n >> 12 & 63]);
        out.push_back(kBase64Alphabet[n >> 6 & 63]);
        out.push_back(kBase64Alphabet[n & 63]);
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        // One or two bytes remain; the missing ones count as zero bits. The single byte 0x4D makes
        // n = 0x4D0000, whose top indexes are 19 and 16, giving "TQ==".
        std::uint32_t n = std::uint32_t(data[i]) << 16;
        if (rest == 2)
            n |= std::uint32_t(data[i + 1]) << 8;
        out.push_back(kBase64Alphabet[n >> 18 & 63]);
        out.push_back(kBase64Alphabet[n >> 12 & 63]);
        out.push_back(rest == 2 ? kBase64Alphabet[n >> 6 & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string base64Encode(std::string_view data) {
    return base64Encode(asBytes(data));
}

std::optional<Bytes> base64Decode(std::string_view text) {
    // Padding is required, so unpadded text is refused unless its length happens to be a multiple
    // of four. Empty text gives empty bytes.
    if (text.size() % 4 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the final group. Elsewhere '=' falls
            // through to base64Value, which rejects it, so "T===" fails at its second character.
            if (c == '=' && last && k >= 2) {
                values[k] = 0;
                ++padding;
                continue;
            }
            // A data character after padding ("ab=c") is malformed.
            if (padding > 0)
                return std::nullopt;
            values[k] = base64Value(c);
            if (values[k] < 0)
                return std::nullopt;
        }
        // Reverses the encoder's packing: "TQ==" has values 19, 16, 0, 0, so n is 0x4D0000.
        const std::uint32_t n = std::uint32_t(values[0]) << 18 | std::uint32_t(values[1]) << 12 |
                                std::uint32_t(values[2]) << 6 | std::uint32_t(values[3]);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        // Each '=' stands for one byte that was absent: two leave only the top byte, one leaves
        // two bytes, none leaves three.
        if (padding < 2)
            out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (padding < 1)
            out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

} // namespace velnor::crypto
