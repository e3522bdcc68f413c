#pragma once

// Single-member gzip files (RFC 1952) made and read whole in memory: our own header, CRC-32 and
// trailer around a raw DEFLATE body. Used by log rotation, the log tail, crash reports and the
// diagnostics export. Byte buffers are std::string, as the file helpers read and write them.

#include "Support/Error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velnor {

class Gzip {
public:
    Gzip() = delete;

    // A frame that is not a gzip file we can read. Domain "Velnor.Gzip.GzipError", code the kind's
    // index; it carries only the platform's generic text.
    class GzipError : public Error {
    public:
        enum class Kind { notGzip, truncated, badChecksum };

        explicit GzipError(Kind kind);

        Kind kind() const noexcept { return kind_; }
        bool operator==(const GzipError& other) const noexcept { return kind_ == other.kind_; }

    private:
        Kind kind_;
    };

    // The DEFLATE codec failed. These are plain velnor::Error values in NSCocoaErrorDomain, never a
    // GzipError, with zlib's message in the description.
    static constexpr std::int64_t compressionFailedCode = 5376;
    static constexpr std::int64_t decompressionFailedCode = 5377;

    // The CRC-32 of gzip and zlib (IEEE 802.3, reflected), zlib's own crc32_z; 0 for no bytes.
    static std::uint32_t crc32(std::string_view data) noexcept;
    static std::uint32_t crc32(std::span<const std::uint8_t> data) noexcept;

    // A gzip file of `data`: header 1F 8B 08 00 00000000 00 FF, raw DEFLATE at zlib's default level,
    // CRC-32 and the length modulo 2^32. Throws Error (compressionFailedCode) when zlib fails.
    static std::string compress(std::string_view data);

    // The content of a gzip file. The optional header fields (extra, name, comment, header CRC) are
    // skipped unchecked; ISIZE is not compared. Everything between the header and the last eight bytes
    // is inflated as one stream, which ends at the stream's final block: bytes after it (a second
    // member, say) are not read. Throws GzipError notGzip (shorter than 18 bytes, wrong magic or
    // method), truncated (optional fields running into the trailer) or badChecksum (the CRC-32 of the
    // inflated bytes differs from the stored one), and Error (decompressionFailedCode) for a body zlib
    // cannot inflate.
    static std::string decompress(std::string_view gzipFile);
};

} // namespace velnor
