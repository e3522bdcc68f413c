/*
 * Checks Gzip against known CRC values, zlib, the installed gzip and zcat, and files damaged on
 * purpose. Inputs come from deterministic generators, so a failure repeats on the next run.
 * withHeader puts optional header fields in front of a body that compress made, and expectFailure
 * separates the format errors Gzip reports itself from zlib's refusal of the body. Tests that need
 * the system tools skip themselves when these are missing.
 */
#include "Support/Files.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Gzip.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>
#include <zlib.h>

// Handed to posix_spawnp so that the tools run with this process's environment.
extern char** environ;

namespace velnor {
namespace {

namespace fs = std::filesystem;
using Kind = Gzip::GzipError::Kind;

// Repetitive text that compresses well, while the frame count varies from line to line: i = 12
// gives 95028 and i = 13 wraps to 2944. The day stays within 1 to 9 to fit its single digit. The
// final resize may cut a line, or a Cyrillic letter, in the middle; the tests treat the text as
// bytes.
std::string logLines(std::size_t bytes) {
    std::string text;
    for (int i = 0; text.size() < bytes; ++i)
        text += R"({"category":"capture","context":{"device":"Встроенный микрофон","frames":")" +
                std::to_string(i * 7919 % 100003) +
                R"("},"event":"bufferReady","level":"info","ts":"2025-03-0)" + std::to_string(1 + i % 9) +
                "T10:00:00.000Z\"}\n";
    text.resize(bytes);
    return text;
}

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on every platform.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(engine() & 0xFF);
    return bytes;
}

// Includes the zero byte, which would expose any handling of the data as a C string.
std::string allByteValues() {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes;
}

// Starts at the highest byte and shifts down to the lowest: 0C 00 00 00 reads as 12. The cast to
// unsigned char stops bytes from 0x80 up from being sign-extended into the value.
std::uint32_t littleEndian32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

void writeBytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Runs a system tool without a shell, its standard output into `output` (or discarded). None when
// the tool cannot be started at all.
std::optional<int> runTool(const std::vector<std::string>& arguments, const fs::path* output = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With an empty standard input, a tool that tries to read it gets end of file instead of
    // waiting on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output ? output->c_str() : "/dev/null",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // posix_spawnp wants mutable pointers but does not write through them. They point into the
    // caller's strings, which outlive the call.
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The result is itself the error number; errno is not used.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return std::nullopt;
    int status = 0;
    // Status 127 is how a child reports that the program could not be executed, so it counts as
    // not started. A tool killed by a signal has no exit status and gives none as well.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 127)
        return std::nullopt;
    return WEXITSTATUS(status);
}

// An empty optional is unequal to 0, so a tool that cannot be started makes this false, just like
// one that exits with an error.
bool haveGzipTools() {
    return runTool({"gzip", "--version"}) == 0 && runTool({"zcat", "--version"}) == 0;
}

// A gzip file around the body and trailer of `archive` (a file made by compress) with the optional
// header fields given. FHCRC carries the real header CRC, though readers need not check it.
struct HeaderFields {
    // Present but empty differs from absent: an empty string still sets the flag and writes a
    // length of zero.
    std::optional<std::string> extra;
    std::optional<std::string> name;
    std::optional<std::string> comment;
    bool headerCrc = false;
    // Merged into the flag byte with no field written for it, for bits such as the text flag or
    // the reserved ones.
    unsigned char otherFlags = 0;
};

// The fields follow the order the gzip format prescribes: extra, name, comment, header CRC.
// `archive` must start with a plain ten-byte header, because exactly that much is dropped from it.
std::string withHeader(std::string_view archive, const HeaderFields& fields) {
    unsigned char flags = fields.otherFlags;
    flags |= fields.headerCrc ? 0x02 : 0;
    flags |= fields.extra ? 0x04 : 0;
    flags |= fields.name ? 0x08 : 0;
    flags |= fields.comment ? 0x10 : 0;
    std::string out = "\x1f\x8b\x08";
    out.push_back(static_cast<char>(flags));
    // The explicit length is needed because the bytes include a zero, which would end a C string
    // early.
    out += std::string("\x5e\x1a\x2b\x67\x00\x03", 6); // a time stamp, XFL, OS Unix
    if (fields.extra) {
        // Low byte first: a 16-byte field is announced as 10 00.
        out.push_back(static_cast<char>(fields.extra->size() & 0xFF));
        out.push_back(static_cast<char>(fields.extra->size() >> 8));
        out += *fields.extra;
    }
    if (fields.name)
        out += *fields.name + '\0';
    if (fields.comment)
        out += *fields.comment + '\0';
    if (fields.headerCrc) {
        // Covers everything written so far, the flag byte included, so it must come after the
        // other fields. The format stores only the low 16 bits.
        const std::uint32_t crc = Gzip::crc32(out);
        out.push_back(static_cast<char>(crc & 0xFF));
        out.push_back(static_cast<char>((crc >> 8) & 0xFF));
    }
    return out + std::string(archive.substr(10));
}

// What a damaged file must give: a GzipError of this kind, or (none) zlib's refusal of the body.
using Failure = std::optional<Kind>;

// GzipError derives from Error, so its handler has to come first; otherwise the general one would
// take both and the two kinds of failure could not be told apart.
void expectFailure(std::string_view file, Failure expected, const std::string& label) {
    SCOPED_TRACE(label);
    try {
        Gzip::decompress(file);
        ADD_FAILURE() << "decompressed without an error";
    } catch (const Gzip::GzipError& error) {
        // Fatal, because the next check reads the optional's value.
        ASSERT_TRUE(expected.has_value())
            << "GzipError " << error.code() << " where zlib should refuse the body";
        EXPECT_EQ(error.kind(), *expected);
        EXPECT_EQ(error.domain(), "Velnor.Gzip.GzipError");
        EXPECT_EQ(error.code(), static_cast<std::int64_t>(*expected));
    } catch (const Error& error) {
        EXPECT_FALSE(expected.has_value()) << error.description();
        EXPECT_EQ(error.domain(), ErrorDomain::cocoa);
        EXPECT_EQ(error.code(), Gzip::decompressionFailedCode);
    }
}

TEST(GzipCrc32, KnownVectorsAndZlibAgree) {
    struct Vector {
        std::string_view input;
        std::uint32_t crc;
    };
    for (const Vector& vector : {Vector{"", 0}, Vector{"a", 0xE8B7BE43}, Vector{"123456789", 0xCBF43926},
                                 Vector{"The quick brown fox jumps over the lazy dog", 0x414FA339}}) {
        EXPECT_EQ(Gzip::crc32(vector.input), vector.crc) << vector.input;
        // The same input goes through the byte-span overload, which must agree with the text one.
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(vector.input.data()),
                              vector.input.size());
        EXPECT_EQ(Gzip::crc32(bytes), vector.crc) << vector.input;
    }
    // One mebibyte plus 256 bytes, so each byte value is sure to occur at least once.
    const std::string random = randomBytes(1 << 20, 7) + allByteValues();
    EXPECT_EQ(Gzip::crc32(random),
              ::crc32(0, reinterpret_cast<const Bytef*>(random.data()), static_cast<uInt>(random.size())));
}

TEST(GzipCompress, WritesTheFixedHeaderAndTrailer) {
    const std::string input = "hello, gzip\n";
    const std::string file = Gzip::compress(input);
    // Ten header bytes and eight trailer bytes are the least a file can have. The check also keeps
    // the offsets counted from the end from wrapping below zero.
    ASSERT_GE(file.size(), 18u);
    // A zero time stamp and an operating system byte of 0xFF (unknown) keep the header the same
    // for every input and at any hour.
    EXPECT_EQ(file.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    // The trailer is the CRC followed by the uncompressed length, here 12.
    EXPECT_EQ(littleEndian32(file, file.size() - 8), Gzip::crc32(input));
    EXPECT_EQ(littleEndian32(file, file.size() - 4), input.size());
}

TEST(GzipCompress, RoundTripsEveryKindOfInput) {
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"empty", ""},
        {"one byte", "x"},
        {"every byte value", allByteValues()},
        {"incompressible 1 MiB", randomBytes(1 << 20, 1)},
        {"3 MiB of log lines", logLines(3 << 20)},
    };
    for (const auto& [label, input] : inputs) {
        SCOPED_TRACE(label);
        const std::string file = Gzip::compress(input);
        EXPECT_EQ(Gzip::decompress(file), input);
    }
    // The limit is 209715 bytes for one mebibyte of log text, so a compressor that merely stored
    // its input would fail here.
    EXPECT_LT(Gzip::compress(logLines(1 << 20)).size(), (1u << 20) / 5) << "log text should shrink";
}

TEST(GzipCompress, SystemToolsReadWhatWeWrite) {
    if (!haveGzipTools())
        GTEST_SKIP() << "gzip and zcat are not installed";
    TempHome home;
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"empty", ""},
        {"binary", allByteValues() + randomBytes(300000, 2)},
        {"log", logLines(2 << 20)},
    };
    for (const auto& [label, input] : inputs) {
        SCOPED_TRACE(label);
        const fs::path archive = home.path() / (label + ".gz");
        const fs::path unpacked = home.path() / (label + ".out");
        writeBytes(archive, Gzip::compress(input));
        // gzip -t compares both the CRC and the stored length, so this also tests the length field
        // that our own reader ignores.
        EXPECT_EQ(runTool({"gzip", "-t", archive.string()}), 0);
        EXPECT_EQ(runTool({"zcat", archive.string()}, &unpacked), 0);
        EXPECT_EQ(readFile(unpacked), input);
    }
}

TEST(GzipDecompress, ReadsWhatTheGzipToolWrites) {
    if (!haveGzipTools())
        GTEST_SKIP() << "gzip and zcat are not installed";
    TempHome home;
    const std::string input = logLines(400000);
    const fs::path source = home.path() / "velnor.log";
    writeBytes(source, input);
    struct Case {
        std::vector<std::string> arguments;
        bool storesName;
    };
    // gzip stores the original name when it is given a path, and -n suppresses that. The reader
    // therefore meets headers both with and without a name field.
    for (const Case& c :
         {Case{{"gzip", "-c", source.string()}, true}, Case{{"gzip", "-c", "-9", source.string()}, true},
          Case{{"gzip", "-c", "-n", source.string()}, false}}) {
        const fs::path archive = home.path() / "tool.gz";
        ASSERT_EQ(runTool(c.arguments, &archive), 0);
        const std::string file = readFile(archive);
        ASSERT_GE(file.size(), 18u);
        EXPECT_EQ((file[3] & 0x08) != 0, c.storesName) << "FNAME flag of " << c.arguments[2];
        EXPECT_EQ(Gzip::decompress(file), input);
    }

    // An empty input still produces a header, a short DEFLATE stream and a trailer, and must come
    // back as no bytes rather than as an error.
    const fs::path empty = home.path() / "empty.log";
    writeBytes(empty, "");
    const fs::path archive = home.path() / "empty.gz";
    ASSERT_EQ(runTool({"gzip", "-c", empty.string()}, &archive), 0);
    EXPECT_EQ(Gzip::decompress(readFile(archive)), "");
}

TEST(GzipDecompress, SkipsOptionalHeaderFieldsAndIgnoresIsize) {
    const std::string input = logLines(5000);
    const std::string plain = Gzip::compress(input);
    // The first extra field is a well-formed subfield: the identifier AP, the length 4 and four
    // data bytes. The flags 0xE1 are the text bit 0x01 plus the three reserved bits 0xE0.
    const std::vector<std::pair<std::string, HeaderFields>> cases = {
        {"extra", {.extra = std::string("AP\x04\x00wxyz", 8)}},
        {"empty extra", {.extra = std::string()}},
        {"name", {.name = "velnor.log"}},
        {"comment", {.comment = "rotated"}},
        {"header crc", {.headerCrc = true}},
        {"all fields, text flag and reserved bits",
         {.extra = "xy", .name = "velnor.log", .comment = "c", .headerCrc = true, .otherFlags = 0xE1}},
    };
    for (const auto& [label, fields] : cases)
        EXPECT_EQ(Gzip::decompress(withHeader(plain, fields)), input) << label;

    std::string forgedSize = plain;
    // The last byte is the highest of the stored length, so 5000 (0x1388) becomes 0xFF001388.
    forgedSize[forgedSize.size() - 1] = '\xff';
    EXPECT_EQ(Gzip::decompress(forgedSize), input) << "ISIZE is not compared";
}

TEST(GzipDecompress, DamagedFilesGiveTheirErrors) {
    const std::string plain = Gzip::compress(logLines(3000));
    const std::string full = withHeader(
        plain,
        {.extra = "extra-field-data", .name = "velnor.log.1", .comment = "rotated", .headerCrc = true});
    // Offsets in `full`: extra length at 10, its 16 bytes from 12, the name from 28, the comment from
    // 41, the header CRC at 49, the body from 51.
    const std::size_t bodyStart = 51;
    ASSERT_EQ(Gzip::decompress(full), logLines(3000));

    std::string badCrc = plain;
    // The CRC starts eight bytes before the end; the body stays intact, so only the checksum
    // comparison can notice.
    badCrc[plain.size() - 8] ^= 0x01;
    // Exactly the minimum length, so the file is not refused for its size and the compression
    // method decides.
    std::string badMethod(18, '\0');
    badMethod.replace(0, 3, "\x1f\x8b\x07");
    std::string corruptBody = plain;
    corruptBody[10] = '\xff'; // reserved block type
    std::string extraPastEnd = withHeader(plain, {.extra = "x"});
    // Announces 65535 bytes of extra data, far more than the file holds.
    extraPastEnd[10] = '\xff';
    extraPastEnd[11] = '\xff';
    std::string extraIntoTrailer = withHeader(plain, {.extra = "x"});
    // Extra data starts at offset 12, so this length makes it end four bytes before the end of the
    // file, halfway into the trailer. In a 300-byte file it would be 284, ending at 296 where the
    // trailer starts at 292.
    const std::size_t intoTrailer = extraIntoTrailer.size() - 12 - 4;
    extraIntoTrailer[10] = static_cast<char>(intoTrailer & 0xFF);
    extraIntoTrailer[11] = static_cast<char>(intoTrailer >> 8);
    const std::string header = "\x1f\x8b\x08";

    struct Case {
        std::string label;
        std::string file;
        Failure expected;
    };
    // The last eight bytes of a file count as its trailer. Seven bytes after the header are
    // therefore truncated, while eight leave an empty body for zlib to refuse, and later cuts
    // leave it an unfinished stream. The header CRC case has 18 bytes in all: its header takes 12
    // and leaves six, too few for a trailer.
    const std::vector<Case> cases = {
        {"empty", "", Kind::notGzip},
        {"17 bytes with the magic", plain.substr(0, 17), Kind::notGzip},
        {"18 bytes, method 7", badMethod, Kind::notGzip},
        {"bad first magic byte", "\x1e" + plain.substr(1), Kind::notGzip},
        {"bad second magic byte", "\x1f\x8c" + plain.substr(2), Kind::notGzip},
        {"extra length past the end", extraPastEnd, Kind::truncated},
        {"extra length into the trailer", extraIntoTrailer, Kind::truncated},
        {"unterminated name", header + '\x08' + std::string(6, '\0') + std::string(30, 'n'), Kind::truncated},
        {"unterminated comment", header + '\x10' + std::string(6, '\0') + std::string(30, 'c'),
         Kind::truncated},
        {"header crc leaves no trailer", header + '\x02' + std::string(14, '\0'), Kind::truncated},
        {"cut inside the extra field", full.substr(0, 20), Kind::truncated},
        {"cut inside the name", full.substr(0, 33), Kind::truncated},
        {"cut inside the comment", full.substr(0, 45), Kind::truncated},
        {"cut inside the header crc", full.substr(0, 50), Kind::truncated},
        {"cut after the header", full.substr(0, bodyStart), Kind::truncated},
        {"cut 7 bytes into the body", full.substr(0, bodyStart + 7), Kind::truncated},
        {"cut 8 bytes into the body", full.substr(0, bodyStart + 8), std::nullopt},
        {"cut in the middle of the body", full.substr(0, (bodyStart + full.size()) / 2), std::nullopt},
        {"last byte missing", full.substr(0, full.size() - 1), std::nullopt},
        {"body that is not DEFLATE", corruptBody, std::nullopt},
        {"flipped CRC bit", badCrc, Kind::badChecksum},
    };
    for (const Case& c : cases)
        expectFailure(c.file, c.expected, c.label);
}

TEST(GzipDecompress, EveryPrefixAndEveryBitFlipFailsCleanly) {
    const std::string input = logLines(600);
    const std::string full = withHeader(Gzip::compress(input),
                                        {.extra = "ex", .name = "n.log", .comment = "c", .headerCrc = true});
    // Stops one short of the full length, since the complete file must decompress.
    for (std::size_t cut = 0; cut < full.size(); ++cut)
        EXPECT_THROW(Gzip::decompress(full.substr(0, cut)), Error) << "cut at " << cut;

    // A flipped bit either makes an error or lands where nothing reads it (time stamp, OS, the
    // padding after the last block, ISIZE); it never yields different content.
    for (std::size_t at = 0; at < full.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string damaged = full;
            damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
            // Either outcome is accepted: an error, or exactly the original content. An exception
            // of a type outside Error would still fail the test.
            try {
                EXPECT_EQ(Gzip::decompress(damaged), input) << "byte " << at << " bit " << bit;
            } catch (const Error&) {
            }
        }
    }
}

TEST(GzipDecompress, TwoMembersAreInflatedAsOneStream) {
    // The body runs from the first header to the last eight bytes; inflation ends with the first
    // member's stream, whose content is then checked against the second member's CRC.
    const std::string twice = Gzip::compress("same\n") + Gzip::compress("same\n");
    // Equal members share one CRC, so the check passes, yet the text comes back once and not
    // twice.
    EXPECT_EQ(Gzip::decompress(twice), "same\n");
    expectFailure(Gzip::compress("first\n") + Gzip::compress("second\n"), Kind::badChecksum,
                  "different members");
}

TEST(GzipDecompress, CodecFailuresAreNotGzipErrors) {
    std::string corrupt = Gzip::compress("content");
    // With a plain ten-byte header this is the first byte of the body, so the header checks pass
    // and zlib is the one to refuse.
    corrupt[10] = '\xff';
    try {
        Gzip::decompress(corrupt);
        FAIL() << "no error";
    } catch (const Gzip::GzipError&) {
        FAIL() << "zlib's refusal came out as a GzipError";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), ErrorDomain::cocoa);
        EXPECT_EQ(error.code(), Gzip::decompressionFailedCode);
        // The description has to name zlib, so that a reader of the message can tell where the
        // failure arose.
        EXPECT_NE(error.description().find("zlib"), std::string::npos) << error.description();
    }
}

} // namespace
} // namespace velnor
