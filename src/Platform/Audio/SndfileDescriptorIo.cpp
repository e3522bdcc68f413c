/*
 * Lets libsndfile read, write and seek on a descriptor through callbacks that receive the
 * SndfileDescriptorIo as their user pointer. Failures in seeking, reading and writing leave their
 * errno in lastError, which the caller clears before an operation it wants to judge.
 */
#include "Platform/Audio/SndfileDescriptorIo.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace velnor {
namespace {

SndfileDescriptorIo& self(void* user) {
    return *static_cast<SndfileDescriptorIo*>(user);
}

sf_count_t fileLength(void* user) {
    struct stat st {};
    return fstat(self(user).fd, &st) == 0 ? sf_count_t(st.st_size) : -1;
}

sf_count_t seekTo(sf_count_t offset, int whence, void* user) {
    const off_t at = ::lseek(self(user).fd, off_t(offset), whence);
    if (at < 0)
        self(user).lastError = errno;
    return at;
}

sf_count_t tell(void* user) {
    return ::lseek(self(user).fd, 0, SEEK_CUR);
}

sf_count_t readFrom(void* data, sf_count_t count, void* user) {
    auto* out = static_cast<char*>(data);
    SndfileDescriptorIo& io = self(user);
    // The position is taken before reading moves it. With patchAt 40 and a read of 16 bytes from
    // 36, bytes 4 to 11 of the result are replaced; a read that covers only part of the patch gets
    // only that part.
    const off_t start = io.patchAt >= 0 ? ::lseek(io.fd, 0, SEEK_CUR) : -1;
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(self(user).fd, out + done, std::size_t(count - done));
        if (n > 0)
            done += n;
        else if (n == 0)
            break;
        else if (errno != EINTR) {
            self(user).lastError = errno;
            break;
        }
    }
    if (start >= 0)
        for (sf_count_t i = 0; i < 8; ++i) {
            const long long at = io.patchAt + i - start;
            if (at >= 0 && at < done)
                out[at] = char(io.patch[i]);
        }
    return done;
}

sf_count_t writeTo(const void* data, sf_count_t count, void* user) {
    const auto* in = static_cast<const char*>(data);
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(self(user).fd, in + done, std::size_t(count - done));
        if (n > 0)
            done += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else {
            // A write that returns 0 sets no errno and makes no progress, so it ends the loop as a
            // full disk.
            self(user).lastError = n < 0 ? errno : ENOSPC;
            break;
        }
    }
    return done;
}

SF_VIRTUAL_IO descriptorIo = {fileLength, seekTo, readFrom, writeTo, tell};

} // namespace

SNDFILE* SndfileDescriptorIo::open(int mode, SF_INFO* info) {
    // libsndfile keeps this pointer for later callbacks, so the object must stay at its address
    // until sf_close.
    return sf_open_virtual(&descriptorIo, mode, info, this);
}

} // namespace velnor
