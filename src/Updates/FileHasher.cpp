/*
 * Hashes a file chunk by chunk and compares the result with an expected digest, which is
 * normalised before the file is opened.
 */
#include "Updates/FileHasher.hpp"

#include "Support/Crypto.hpp"
#include "Support/Files.hpp"
#include "Updates/UpdateInstallError.hpp"
#include "Updates/UpdateURLPolicy.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>

namespace velnor::FileHasher {

std::string sha256(const std::filesystem::path& file) {
    // The descriptor closes on every exit, read errors included, and is not inherited by a program
    // started meanwhile.
    ScopedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw fileError(errno, FileAction::read, file);
    crypto::Sha256Hasher hasher;
    // One mebibyte is large for a thread's stack, so the buffer lives on the heap.
    const auto buffer = std::make_unique<char[]>(readSize);
    for (;;) {
        const std::size_t got = readSome(fd.get(), buffer.get(), readSize, file);
        if (got == 0)
            break;
        // Only the bytes just read are hashed; a short read leaves older data behind them.
        hasher.update(std::string_view(buffer.get(), got));
    }
    return crypto::hexEncode(hasher.finish());
}

void verify(const std::filesystem::path& file, const std::optional<std::string>& expected) {
    const auto digest = UpdateURLPolicy::normalizedSHA256(expected);
    if (!digest)
        throw UpdateInstallError::of(UpdateInstallError::Kind::missingHash);
    if (sha256(file) != *digest)
        throw UpdateInstallError::of(UpdateInstallError::Kind::hashMismatch);
}

} // namespace velnor::FileHasher
