#pragma once

// libsndfile over a descriptor we own, through its virtual I/O; included by .cpp files only.
// libsndfile's own descriptor opening closes the descriptor when it fails and probes the working folder
// for resource forks; this keeps the descriptor ours and the errors of the last call at hand.
#include <sndfile.h>

namespace velnor {

struct SndfileDescriptorIo {
    int fd = -1;
    // errno of the last failed read or write, 0 when none failed since it was cleared.
    int lastError = 0;
    // Eight bytes that reads see in place of the file's own at `patchAt` (none when negative): how a
    // reader corrects a header without touching the file.
    long long patchAt = -1;
    unsigned char patch[8] = {};

    SNDFILE* open(int mode, SF_INFO* info);
};

} // namespace velnor
