#pragma once

#include <cstdint>

namespace velnor {

// A status as the platform's audio services return it: 0 for success, otherwise one of the codes
// below, which callers log and show as signed decimals.
using OSStatus = std::int32_t;

namespace AudioStatus {
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus diskFull = -34;                     // dskFulErr
inline constexpr OSStatus ioError = -36;                      // ioErr
inline constexpr OSStatus endOfFile = -39;                    // eofErr
inline constexpr OSStatus fileNotFound = -43;                 // fnfErr
inline constexpr OSStatus duplicateFile = -48;                // dupFNErr
inline constexpr OSStatus paramError = -50;                   // paramErr
inline constexpr OSStatus permissionDenied = -54;             // permErr
inline constexpr OSStatus outOfMemory = -108;                 // memFullErr
inline constexpr OSStatus unspecified = 0x7768743F;           // 'wht?'
inline constexpr OSStatus unsupportedFileType = 0x7479703F;   // 'typ?': not an audio file we know
inline constexpr OSStatus unsupportedDataFormat = 0x666D743F; // 'fmt?': audio we cannot read or write
inline constexpr OSStatus invalidFile = 0x6474613F;           // 'dta?': a damaged audio file
inline constexpr OSStatus notOpen = -38;                      // fnOpnErr: the file was closed

// The status for a failed system call's errno: disk full, no such file, permission, else I/O error.
OSStatus fromErrno(int errnoValue) noexcept;
} // namespace AudioStatus

} // namespace velnor
