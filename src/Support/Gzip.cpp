#include "Support/Gzip.hpp"

#define ZLIB_CONST
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <zlib.h>

namespace velnor {
namespace {

constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kTrailerSize = 8;
constexpr std::array<unsigned char, kHeaderSize> kHeader = {0x1F, 0x8B, 0x08, 0x00, 0x00,
                                                            0x00, 0x00, 0x00, 0x00, 0xFF};

constexpr unsigned char kFlagHeaderCrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;

// The least an output buffer grows by.
constexpr std::size_t kMinimumStep = 64 * 1024;

// zlib counts in uInt; larger buffers are fed to it in pieces of this size.
constexpr std::size_t kZlibChunk = std::size_t{1} << 30;

// The CRC runs over the bytes zlib is about to read or has just written, in pieces small enough to
// be still in the cache. Inflation takes larger ones: each return from inflate copies its 32 KiB window.
constexpr std::size_t kCrcPiece = 128 * 1024;
constexpr std::size_t kInflatePiece = 1024 * 1024;

constexpr std::string_view gzipDomain = "Velnor.Gzip.GzipError";

std::uint32_t crcOf(const unsigned char* bytes, std::size_t size, std::uint32_t crc = 0) noexcept {
    return static_cast<std::uint32_t>(::crc32_z(crc, bytes, size));
}

void putLittleEndian32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFFU));
}

std::uint32_t readLittleEndian32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

Error codecError(std::int64_t code, std::string_view action, int status, const char* message) {
    std::string text =
        code == Gzip::compressionFailedCode ? "Не удалось сжать данные" : "Не удалось распаковать данные";
    text += " (zlib ";
    text += action;
    text += ": ";
    text += message != nullptr ? message : zError(status);
    text += ")";
    return Error(std::move(text), std::string(ErrorDomain::cocoa), code, nullptr, "NSError");
}

uInt chunkOf(std::size_t left) {
    return static_cast<uInt>(std::min(left, kZlibChunk));
}

struct DeflateStream {
    z_stream stream{};
    ~DeflateStream() { deflateEnd(&stream); }
};

struct InflateStream {
    z_stream stream{};
    ~InflateStream() { inflateEnd(&stream); }
};

// Raw DEFLATE of `data` appended to `out`; returns the CRC-32 of `data`. The output starts at a quarter
// of the input (logs shrink far more) and grows towards zlib's bound, so a huge input does not double
// its memory up front.
std::uint32_t deflateInto(std::string_view data, std::string& out) {
    DeflateStream holder;
    z_stream& zs = holder.stream;
    int status = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK)
        throw codecError(Gzip::compressionFailedCode, "deflateInit2", status, zs.msg);

    const std::size_t start = out.size();
    const std::size_t bound = deflateBound(&zs, static_cast<uLong>(data.size()));
    out.resize(start + std::min(bound, data.size() / 4 + kMinimumStep));

    zs.next_in = reinterpret_cast<const Bytef*>(data.data());
    std::size_t inLeft = data.size();
    std::size_t produced = 0;
    std::uint32_t crc = 0;
    for (;;) {
        if (zs.avail_in == 0 && inLeft > 0) {
            zs.avail_in = static_cast<uInt>(std::min(inLeft, kCrcPiece));
            crc = crcOf(zs.next_in, zs.avail_in, crc);
            inLeft -= zs.avail_in;
        }
        if (start + produced == out.size())
            out.resize(out.size() + std::max(out.size() - start, kMinimumStep));
        const uInt room = chunkOf(out.size() - start - produced);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + start + produced);
        zs.avail_out = room;
        status = deflate(&zs, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
        produced += room - zs.avail_out;
        if (status == Z_STREAM_END)
            break;
        // Z_BUF_ERROR only says no progress was possible in this round; there is always room next.
        if (status != Z_OK && status != Z_BUF_ERROR)
            throw codecError(Gzip::compressionFailedCode, "deflate", status, zs.msg);
    }
    out.resize(start + produced);
    return crc;
}

struct Inflated {
    std::string content;
    std::uint32_t crc = 0;
};

// Inflates one raw DEFLATE stream and takes the CRC-32 of what it makes as it goes; stops at the
// stream's final block. `sizeHint` is the stored ISIZE, trusted only as far as a plausible ratio so that
// a forged value cannot make us allocate a fortune up front.
Inflated inflateWhole(std::string_view body, std::uint32_t sizeHint) {
    InflateStream holder;
    z_stream& zs = holder.stream;
    int status = inflateInit2(&zs, -MAX_WBITS);
    if (status != Z_OK)
        throw codecError(Gzip::decompressionFailedCode, "inflateInit2", status, zs.msg);

    const std::size_t plausible = body.size() * 64 + kMinimumStep;
    Inflated result;
    std::string& out = result.content;
    out.resize(std::max<std::size_t>(std::min<std::size_t>(sizeHint, plausible), kMinimumStep));

    zs.next_in = reinterpret_cast<const Bytef*>(body.data());
    std::size_t inLeft = body.size();
    std::size_t produced = 0;
    for (;;) {
        if (zs.avail_in == 0 && inLeft > 0) {
            zs.avail_in = chunkOf(inLeft);
            inLeft -= zs.avail_in;
        }
        if (produced == out.size())
            out.resize(out.size() + std::max(out.size(), kMinimumStep));
        const uInt room = static_cast<uInt>(std::min(out.size() - produced, kInflatePiece));
        auto* const piece = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.next_out = piece;
        zs.avail_out = room;
        status = inflate(&zs, Z_NO_FLUSH);
        result.crc = crcOf(piece, room - zs.avail_out, result.crc);
        produced += room - zs.avail_out;
        if (status == Z_STREAM_END)
            break;
        if (status == Z_OK)
            continue;
        if (status == Z_BUF_ERROR && zs.avail_in == 0 && inLeft == 0)
            throw codecError(Gzip::decompressionFailedCode, "inflate", status, "unexpected end of stream");
        throw codecError(Gzip::decompressionFailedCode, "inflate", status, zs.msg);
    }
    out.resize(produced);
    return result;
}

} // namespace

Gzip::GzipError::GzipError(Kind kind)
    : Error("Не удалось завершить операцию. (" + std::string(gzipDomain) + ", ошибка " +
                std::to_string(static_cast<int>(kind)) + ".)",
            std::string(gzipDomain), static_cast<std::int64_t>(kind), nullptr, "GzipError")
    , kind_(kind) {}

std::uint32_t Gzip::crc32(std::string_view data) noexcept {
    return crcOf(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::uint32_t Gzip::crc32(std::span<const std::uint8_t> data) noexcept {
    return crcOf(data.data(), data.size());
}

std::string Gzip::compress(std::string_view data) {
    std::string out;
    out.reserve(kHeaderSize + data.size() / 2 + kTrailerSize);
    out.append(reinterpret_cast<const char*>(kHeader.data()), kHeader.size());
    const std::uint32_t crc = deflateInto(data, out);
    putLittleEndian32(out, crc);
    putLittleEndian32(out, static_cast<std::uint32_t>(data.size()));
    return out;
}

std::string Gzip::decompress(std::string_view gzipFile) {
    using Kind = GzipError::Kind;
    const auto* bytes = reinterpret_cast<const unsigned char*>(gzipFile.data());
    const std::size_t size = gzipFile.size();
    if (size < kHeaderSize + kTrailerSize)
        throw GzipError(Kind::notGzip);
    if (bytes[0] != 0x1F || bytes[1] != 0x8B || bytes[2] != 8)
        throw GzipError(Kind::notGzip);

    // Every skip checks what is left first: a forged length or a missing terminator must end in
    // `truncated`, never in a read past the buffer.
    const unsigned char flags = bytes[3];
    std::size_t position = kHeaderSize;
    if ((flags & kFlagExtra) != 0) {
        if (size - position < 2)
            throw GzipError(Kind::truncated);
        const std::size_t extraLength = std::size_t{bytes[position]} | std::size_t{bytes[position + 1]} << 8;
        position += 2;
        if (extraLength > size - position)
            throw GzipError(Kind::truncated);
        position += extraLength;
    }
    for (const unsigned char flag : {kFlagName, kFlagComment}) {
        if ((flags & flag) == 0)
            continue;
        const void* zero = std::memchr(bytes + position, 0, size - position);
        if (zero == nullptr)
            throw GzipError(Kind::truncated);
        position = static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - bytes) + 1;
    }
    if ((flags & kFlagHeaderCrc) != 0) {
        if (size - position < 2)
            throw GzipError(Kind::truncated);
        position += 2;
    }
    if (size - position < kTrailerSize)
        throw GzipError(Kind::truncated);

    const std::size_t trailer = size - kTrailerSize;
    Inflated inflated =
        inflateWhole(gzipFile.substr(position, trailer - position), readLittleEndian32(bytes + trailer + 4));
    if (inflated.crc != readLittleEndian32(bytes + trailer))
        throw GzipError(Kind::badChecksum);
    return std::move(inflated.content);
}

} // namespace velnor
