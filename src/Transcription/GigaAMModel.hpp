#pragma once

#include "Transcription/ModelProbeResult.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velnor {

class BundleInfo;
class FileSystem;
class UserDefaults;

// The speech model shipped in the application's resources (Models/gigaam-v3): five files and a
// "SHA256SUMS" list. Finds the folder, tells whether it is complete, verifies it against the list once
// per installed state and remembers in the user defaults which state was found good or damaged, keyed
// by a fingerprint of the build, the folder and the six files' sizes and times. Stateless otherwise;
// every member is safe from any thread.
class GigaAMModel {
public:
    GigaAMModel() = delete;

    static constexpr std::array<std::string_view, 5> requiredFiles{
        "encoder.int8.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt", "silero_vad.onnx"};
    static constexpr std::string_view checksumFile = "SHA256SUMS";
    static constexpr std::string_view verifiedKey = "gigaamIntegrityVerified";
    static constexpr std::string_view corruptKey = "gigaamIntegrityCorrupt";
    // Hashing reads this much at a time, so memory stays bounded whatever the model's size.
    static constexpr std::size_t hashChunkBytes = 4 * 1024 * 1024;

    // The outcome of checking the files against the list.
    struct Integrity {
        enum class Kind { verified, unverifiable, corrupt };
        Kind kind = Kind::verified;
        std::string file; // corrupt: the first file that failed
        std::string reason; // corrupt: "файл отсутствует", "файл пустой", "файл не читается",
                            // "контрольная сумма не совпала"
        // verified: how many required files the list named (and so were hashed).
        std::size_t hashedFiles = 0;

        static Integrity corrupt(std::string file, std::string reason) {
            return {Kind::corrupt, std::move(file), std::move(reason), 0};
        }
        bool operator==(const Integrity&) const = default;
    };

    // <resources>/Models/gigaam-v3; none when the bundle has no resources folder.
    static std::optional<std::filesystem::path> bundledDirectory(const BundleInfo& bundle);
    // Every required file, in order, can be looked at and is not empty; stops at the first that fails.
    static bool isComplete(const std::filesystem::path& folder);
    // CFBundleVersion when it is text, else "dev".
    static std::string currentBuild(const BundleInfo& bundle);
    // "build|/folder|encoder.int8.onnx:<size>@<mtime>|...|SHA256SUMS:<size>@<mtime>": size -1 and time 0
    // for a file that cannot be looked at; times in whole seconds since 1970.
    static std::string fingerprint(const std::filesystem::path& folder, std::string_view build);
    // The damaged-state key holds exactly this folder's and build's fingerprint.
    static bool isKnownCorrupt(const std::filesystem::path& folder, const UserDefaults& defaults,
                               std::string_view build);
    // `candidate` when it exists, is complete and not known to be damaged. Attribute reads only.
    static std::optional<std::filesystem::path> locate(const UserDefaults& defaults,
                                                       const std::optional<std::filesystem::path>& candidate,
                                                       std::string_view build);
    // Whether locate finds the bundle's model folder. Never hashes.
    static bool isAvailable(const UserDefaults& defaults, const BundleInfo& bundle);

    // File name -> lower-case digest, from text in the format of the common checksum tool; lines that do
    // not fit are skipped and a later line for a name wins.
    static std::map<std::string, std::string> parseChecksums(std::string_view text);
    // Lower-case hexadecimal SHA-256 of a file, read in hashChunkBytes pieces. Throws velnor::Error when
    // the file cannot be opened or read.
    static std::string sha256Hex(const std::filesystem::path& file);
    // Every required file present and not empty (before any hashing), then each one the list names
    // hashed and compared, in order; the first failure decides.
    static Integrity verify(const std::filesystem::path& folder, FileSystem& fileSystem);

    // Returns at once when the verified-state key holds the current fingerprint; otherwise verifies and
    // remembers the outcome. Before a state is remembered as good, `loadCheck` (when given) loads it once
    // in a process of its own: the speech library ends its process on many malformed models, so that
    // must not be the application's own. A state is remembered as good only when the list named every
    // required file; a state without a usable list is used, but checked again at the next launch.
    // Throws TranscriptionError::modelCorrupt for a damaged state (remembered as damaged), and
    // TranscriptionError::transcriptionFailed when the load check could not be made.
    static void ensureIntact(const std::filesystem::path& folder, UserDefaults& defaults,
                             std::string_view build, FileSystem& fileSystem,
                             const ModelLoadCheck& loadCheck = {});
};

} // namespace velnor
