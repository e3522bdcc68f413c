/*
 * Checks how a model folder is judged intact, damaged or unverifiable, and how that verdict is
 * kept in user defaults between runs. The fixture builds a folder of small text files with a
 * matching checksum list, and each test disturbs it and calls the static GigaAMModel functions.
 * Verdicts are stored as a fingerprint made of the build, the folder path and each file's size and
 * whole-second time, so a stored verdict holds just as long as those stay the same. The plain
 * tests at the end cover list parsing, chunked hashing, bundle lookup and availability without the
 * fixture.
 */
#include "Platform/BundleInfo.hpp"
#include "Platform/Host/HostFileSystem.hpp"
#include "Support/Crypto.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"
#include "Support/UserDefaults.hpp"
#include "Transcription/GigaAMModel.hpp"
#include "Transcription/TranscriptionError.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace velnor {
namespace {

using Integrity = GigaAMModel::Integrity;

// Starts each test from a complete folder whose checksum list matches. The files hold short text
// instead of real weights, which is enough because these tests hash the files and never load them.
class GigaAMModelTest : public ::testing::Test {
protected:
    GigaAMModelTest() {
        for (std::string_view name : GigaAMModel::requiredFiles)
            write(name, "content of " + std::string(name));
        // Has to follow the loop above, because the list is computed by reading the files back
        // from disk.
        writeChecksums();
    }

    void write(std::string_view name, const std::string& content) {
        atomicReplace(folder / std::string(name), content, 0644);
    }
    // Writes one line per required file: 64 hexadecimal digits, two spaces, the name. A test that
    // changes a file on purpose calls this again when the new bytes are to count as correct.
    void writeChecksums() {
        std::string list;
        for (std::string_view name : GigaAMModel::requiredFiles)
            list += crypto::sha256Hex(readFile(folder / std::string(name))) + "  " + std::string(name) + "\n";
        write(GigaAMModel::checksumFile, list);
    }
    // Changes a file's bytes but not its size or time, as a silent disk fault would.
    void corruptInPlace(std::string_view name) {
        const fs::path file = folder / std::string(name);
        // Taken before the rewrite, since replacing the file gives it a new modification time that
        // must then be put back.
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        std::string content = readFile(file);
        // Flips one bit of the first byte, so 'c' (0x63) becomes 'C' (0x43): the hash changes and
        // the length does not. The file must not be empty.
        content[0] ^= 0x20;
        write(name, content);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    // Moves a file's time a minute on (times count in whole seconds).
    void touchLater(std::string_view name) {
        const fs::path file = folder / std::string(name);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // A full minute is needed because the fingerprint drops fractions of a second. A file
        // rewritten with the same size within the same second would otherwise keep its old
        // fingerprint.
        const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 60, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    std::optional<std::string> stored(std::string_view key) {
        return defaults.stringForKey(std::string(key));
    }

    // Checks one damaged state from every side: verify names the file and reason, ensureIntact
    // throws the user's message and stores the fingerprint under corruptKey, and locate then
    // refuses the folder. The absent verifiedKey is part of the check, so a test must not have
    // verified the folder successfully beforehand.
    void expectCorrupt(const std::string& file, const std::string& reason) {
        EXPECT_EQ(GigaAMModel::verify(folder, files), Integrity::corrupt(file, reason));
        const Error error = caught([&] { GigaAMModel::ensureIntact(folder, defaults, "7", files); });
        EXPECT_EQ(error.description(), "Файлы модели распознавания повреждены (" + file + ": " + reason +
                                           "). Переустановите Velnor.");
        EXPECT_EQ(stored(GigaAMModel::corruptKey), GigaAMModel::fingerprint(folder, "7"));
        EXPECT_FALSE(stored(GigaAMModel::verifiedKey));
        EXPECT_FALSE(GigaAMModel::locate(defaults, folder, "7"));
    }

    TempFolder temp;
    const fs::path folder = temp / "gigaam-v3";
    HostFileSystem files;
    UserDefaults defaults{"model-tests", std::make_shared<InMemoryDefaultsStore>()};
    tokentest::LogCapture log{temp / "velnor.log"};

private:
    // Creates the folder during member initialisation. Members are set up in declaration order, so
    // temp and folder are ready here, and the directory exists before the constructor body writes
    // into it.
    bool made_ = fs::create_directory(folder);
};

TEST_F(GigaAMModelTest, IntactFolderIsVerifiedOnceAndThenTrustedByFingerprint) {
    EXPECT_TRUE(GigaAMModel::isComplete(folder));
    // The last value is the number of files checked, one for each required file; the list itself
    // is not counted.
    EXPECT_EQ(GigaAMModel::verify(folder, files), (Integrity{Integrity::Kind::verified, "", "", 5}));
    // A leftover damage mark that matches no current fingerprint must not block verification, and
    // success has to erase it.
    defaults.set(std::string(GigaAMModel::corruptKey), "stale");
    GigaAMModel::ensureIntact(folder, defaults, "7", files);
    EXPECT_EQ(stored(GigaAMModel::verifiedKey), GigaAMModel::fingerprint(folder, "7"));
    EXPECT_FALSE(stored(GigaAMModel::corruptKey));

    // Remembered: a silent change that keeps sizes and times is not looked for again.
    corruptInPlace("joiner.onnx");
    EXPECT_NO_THROW(GigaAMModel::ensureIntact(folder, defaults, "7", files));
    // A new build is a new state and is verified again.
    EXPECT_THROW(GigaAMModel::ensureIntact(folder, defaults, "8", files), TranscriptionError);
}

TEST_F(GigaAMModelTest, EmptyJoinerIsIncompleteAndCorrupt) {
    // The list still holds the old sum, yet the reason expected below is the empty file: emptiness
    // is reported ahead of a mismatch.
    write("joiner.onnx", "");
    EXPECT_FALSE(GigaAMModel::isComplete(folder));
    EXPECT_FALSE(GigaAMModel::locate(defaults, folder, "7"));
    expectCorrupt("joiner.onnx", "файл пустой");
}

TEST_F(GigaAMModelTest, MissingFileIsCorruptBeforeAnyHashing) {
    fs::remove(folder / "tokens.txt");
    write("encoder.int8.onnx", "changed"); // would fail its checksum, but presence is checked first
    expectCorrupt("tokens.txt", "файл отсутствует");
}

TEST_F(GigaAMModelTest, ChecksumMismatchAndUnreadableFile) {
    // Differs from the original in the case of one letter, so the size is equal and the hash alone
    // can reveal the change.
    write("decoder.onnx", "content of decoder.onnX");
    expectCorrupt("decoder.onnx", "контрольная сумма не совпала");

    defaults.remove(std::string(GigaAMModel::corruptKey));
    // Makes the altered decoder count as correct, leaving the encoder as the one fault. This must
    // run before the encoder becomes a directory, because it reads every required file.
    writeChecksums();
    fs::remove(folder / "encoder.int8.onnx");
    fs::create_directory(folder / "encoder.int8.onnx"); // there, not empty, but cannot be read
    std::string list = readFile(folder / "SHA256SUMS");
    write(GigaAMModel::checksumFile, std::string(64, 'a') + "  encoder.int8.onnx\n" + list);
    expectCorrupt("encoder.int8.onnx", "файл не читается");

    // One event per damaged state, although expectCorrupt examines each state twice, through
    // verify and through ensureIntact.
    const auto events = log.events("gigaamCorrupt");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].level, VelLog::Level::error);
    EXPECT_EQ(events[1].category, VelLog::Category::model);
    EXPECT_EQ(events[1].context,
              (VelLog::Context{{"file", "encoder.int8.onnx"}, {"reason", "файл не читается"}}));
}

TEST_F(GigaAMModelTest, KnownDamageLastsUntilAFileOrTheBuildChanges) {
    write("tokens.txt", "other tokens");
    EXPECT_THROW(GigaAMModel::ensureIntact(folder, defaults, "7", files), TranscriptionError);
    EXPECT_TRUE(GigaAMModel::isKnownCorrupt(folder, defaults, "7"));
    EXPECT_FALSE(GigaAMModel::locate(defaults, folder, "7"));
    // The bytes are still wrong here. locate compares the stored fingerprint and does not hash, so
    // it accepts the folder for a build that has no damage recorded.
    EXPECT_TRUE(GigaAMModel::locate(defaults, folder, "8")); // another build: not known

    writeChecksums(); // a reinstalled list: its time changes, so the fingerprint does
    touchLater(GigaAMModel::checksumFile);
    EXPECT_FALSE(GigaAMModel::isKnownCorrupt(folder, defaults, "7"));
    EXPECT_EQ(GigaAMModel::locate(defaults, folder, "7"), folder);
    // The new fingerprint matches no record, so the folder is hashed again; it passes and the old
    // damage mark is removed.
    GigaAMModel::ensureIntact(folder, defaults, "7", files);
    EXPECT_FALSE(stored(GigaAMModel::corruptKey));
}

TEST_F(GigaAMModelTest, WithoutAUsableListTheModelIsUsedButNotRemembered) {
    // The empty string stands for having no list file at all; the other two are files from which
    // no checksum can be read.
    for (const std::string list : {"", "not a checksum list\n", "\xff\xfe"}) {
        SCOPED_TRACE(list);
        fs::remove(folder / "SHA256SUMS");
        if (!list.empty())
            write(GigaAMModel::checksumFile, list);
        defaults.set(std::string(GigaAMModel::corruptKey), "stale");
        // A marker value that shows whether ensureIntact writes this key. It must survive, because
        // a folder that could not be checked may not be remembered as verified.
        defaults.set(std::string(GigaAMModel::verifiedKey), "older");
        GigaAMModel::ensureIntact(folder, defaults, "7", files);
        EXPECT_FALSE(stored(GigaAMModel::corruptKey));
        EXPECT_EQ(stored(GigaAMModel::verifiedKey), "older");
    }
    fs::remove(folder / "SHA256SUMS");
    EXPECT_EQ(GigaAMModel::verify(folder, files).kind, Integrity::Kind::unverifiable);
    // A missing file enters the fingerprint as size -1 and time 0, so adding the list later
    // changes the fingerprint.
    EXPECT_TRUE(GigaAMModel::fingerprint(folder, "7").ends_with("|SHA256SUMS:-1@0"));
}

TEST_F(GigaAMModelTest, ALoadCheckRunsBeforeAStateIsRememberedAndItsFailureIsDamage) {
    int checks = 0;
    ModelProbeResult answer{ModelProbeResult::Kind::loaded, "", "status 0"};
    // Captures answer by reference, so assigning a new result below changes what later checks
    // return.
    const ModelLoadCheck check = [&](const fs::path& checked) {
        EXPECT_EQ(checked, folder);
        ++checks;
        return answer;
    };
    // The first call runs the check and stores the fingerprint; the second finds it stored and
    // skips the check, hence a count of 1.
    GigaAMModel::ensureIntact(folder, defaults, "7", files, check);
    GigaAMModel::ensureIntact(folder, defaults, "7", files, check);
    EXPECT_EQ(checks, 1);

    // A list that leaves files out proves too little to skip the check next time.
    write(GigaAMModel::checksumFile, crypto::sha256Hex(readFile(folder / "tokens.txt")) + "  tokens.txt\n");
    // The one-line list has another size, so the stored fingerprint no longer matches. Neither
    // call is remembered, so both run the check: 1 + 2 = 3.
    GigaAMModel::ensureIntact(folder, defaults, "7", files, check);
    GigaAMModel::ensureIntact(folder, defaults, "7", files, check);
    EXPECT_EQ(checks, 3);

    // A check that could not finish says nothing about the files: the call fails with another
    // error and leaves no damage mark, so a later call can try again. The partial list must still
    // be in place, or a remembered state would skip the check.
    answer = {ModelProbeResult::Kind::notChecked, "проверка модели не завершилась", "time-out"};
    const Error notChecked = caught([&] { GigaAMModel::ensureIntact(folder, defaults, "7", files, check); });
    EXPECT_EQ(notChecked.description(), "Ошибка распознавания: проверка модели не завершилась");
    EXPECT_FALSE(stored(GigaAMModel::corruptKey));

    answer = {ModelProbeResult::Kind::failed, "модель не загружается", "status 255"};
    const Error failed = caught([&] { GigaAMModel::ensureIntact(folder, defaults, "7", files, check); });
    EXPECT_EQ(failed.description(),
              "Файлы модели распознавания повреждены (модель не загружается). Переустановите Velnor.");
    EXPECT_TRUE(GigaAMModel::isKnownCorrupt(folder, defaults, "7"));
}

TEST(GigaAMModelChecksums, ParsesTheChecksumToolFormat) {
    const std::string upper(64, 'A');
    const std::string lower(64, 'a');
    const std::string digits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // Each entry ends in a different kind of line break, and all of them have to split the text.
    const std::string text = upper + "  *tokens.txt\r\n" +             // two spaces, binary marker, CRLF
                             std::string(63, 'b') + " short.onnx\n" +  // 63 digits
                             std::string(63, 'c') + "g bad.onnx\v" +   // not hexadecimal
                             digits + "\n" +                           // no name
                             digits + "nospace\f" +                    // no space at all
                             "   " + digits + " padded.onnx  \u2028" + // leading spaces, trailing blanks
                             lower + " twice.onnx\u0085" + digits + " twice.onnx\u2029\n\n" + digits +
                             " name with spaces.onnx\r";
    // Five entries are valid but give four names, since the later sum for twice.onnx replaces the
    // earlier one. Upper-case digits come out in lower case.
    const std::map<std::string, std::string> expected{
        {"tokens.txt", lower},
        {"padded.onnx", digits},
        {"twice.onnx", digits},
        {"name with spaces.onnx", digits},
    };
    EXPECT_EQ(GigaAMModel::parseChecksums(text), expected);
}

TEST(GigaAMModelFiles, HashesLargeFilesInChunks) {
    TempFolder temp;
    // Two whole chunks and a partial third, so the loop must carry its state across chunks and
    // handle a short last read.
    std::string content(GigaAMModel::hashChunkBytes * 2 + 12345, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 31 % 251);
    atomicReplace(temp / "big.onnx", content);
    EXPECT_EQ(GigaAMModel::sha256Hex(temp / "big.onnx"), crypto::sha256Hex(content));
    EXPECT_THROW(GigaAMModel::sha256Hex(temp / "missing.onnx"), Error);
    EXPECT_THROW(GigaAMModel::sha256Hex(temp.path()), Error);
}

TEST(GigaAMModelFiles, BundleFolderBuildAndFingerprint) {
    TempFolder temp;
    const fs::path bundle = temp / "Velnor.app";
    EXPECT_FALSE(GigaAMModel::bundledDirectory(BundleInfo(bundle)));
    fs::create_directories(bundle / "Contents" / "Resources");
    // The path is returned once Resources exists, even though the model folder inside it has not
    // been created.
    EXPECT_EQ(GigaAMModel::bundledDirectory(BundleInfo(bundle)),
              bundle / "Contents/Resources/Models/gigaam-v3");

    EXPECT_EQ(
        GigaAMModel::currentBuild(BundleInfo(bundle, BundleInfo::Dictionary{{"CFBundleVersion", "42"}})),
        "42");
    // A numeric version is not converted; it gives the same fallback as a missing one.
    EXPECT_EQ(GigaAMModel::currentBuild(BundleInfo(bundle, BundleInfo::Dictionary{{"CFBundleVersion", 42}})),
              "dev");
    EXPECT_EQ(GigaAMModel::currentBuild(BundleInfo(bundle)), "dev");

    const fs::path folder = temp / "model";
    fs::create_directory(folder);
    atomicReplace(folder / "tokens.txt", "12345", 0644);
    // The 0.9 s fraction shows that the time is cut and not rounded: the fingerprint below has
    // 1700000000.
    const timespec times[2] = {{0, 0}, {1700000000, 900000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "tokens.txt").c_str(), times, 0), 0);
    // The folder is passed as "model/./" and must give the same fingerprint as its plain path, so
    // spelling a path differently does not lose a stored verdict.
    EXPECT_EQ(GigaAMModel::fingerprint(temp / "model/./", "42"),
              "42|" + folder.string() +
                  "|encoder.int8.onnx:-1@0|decoder.onnx:-1@0|joiner.onnx:-1@0|tokens.txt:5@1700000000"
                  "|silero_vad.onnx:-1@0|SHA256SUMS:-1@0");
}

TEST(GigaAMModelFiles, AvailableOnlyWithACompleteBundledModel) {
    TempFolder temp;
    const fs::path bundle = temp / "Velnor.app";
    const BundleInfo info(bundle, BundleInfo::Dictionary{{"CFBundleVersion", "3"}});
    UserDefaults defaults("model-tests", std::make_shared<InMemoryDefaultsStore>());
    fs::create_directories(bundle / "Contents/Resources/Models/gigaam-v3");
    EXPECT_FALSE(GigaAMModel::isAvailable(defaults, info));
    for (std::string_view name : GigaAMModel::requiredFiles)
        atomicReplace(bundle / "Contents/Resources/Models/gigaam-v3" / std::string(name), "x", 0644);
    // One-byte files and no checksum list are enough: availability looks at presence and recorded
    // damage and does not verify contents.
    EXPECT_TRUE(GigaAMModel::isAvailable(defaults, info));
    defaults.set(std::string(GigaAMModel::corruptKey),
                 GigaAMModel::fingerprint(bundle / "Contents/Resources/Models/gigaam-v3", "3"));
    EXPECT_FALSE(GigaAMModel::isAvailable(defaults, info));
}

} // namespace
} // namespace velnor
