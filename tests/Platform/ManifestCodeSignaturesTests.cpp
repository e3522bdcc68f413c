// Sealed bundles on this platform: the seal's form, the validity statuses after every kind of change,
// seals that must not be believed, the requirement language and the designated requirement.

#include "Platform/Host/BundleSeal.hpp"
#include "Platform/Host/ManifestCodeSignatures.hpp"
#include "Support/Crypto.hpp"
#include "Support/Error.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TestSigner.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;
namespace Status = CodeSignatureStatus;
using testing::TestSigner;

// The check that notices changed files: for these it answers badResource in the table of changes
// below, where requirementCheck still answers valid.
constexpr std::uint32_t fullCheck = 0x19;
// Passes over altered, added or missing files, but still fails on a damaged seal or signature.
constexpr std::uint32_t requirementCheck = 0x7;

// Creates missing parent folders and replaces earlier content. The stream is a temporary, so the
// file is flushed and closed before the function returns.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened reads as an empty string, with no error raised.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// More than one read's worth, so a file is hashed piece by piece.
std::string modelBytes() {
    // 1,048,576 + 17 = 1,048,593 bytes, an odd length, so reading in even-sized pieces ends with a
    // partial one.
    return std::string((1 << 20) + 17, 'm');
}

// A small bundle: its information, a program, a model in a folder and a link to it.
void makeBundle(const fs::path& bundle) {
    write(bundle / "Contents/Info.json", R"({"CFBundleIdentifier":"com.velnor.app"})");
    write(bundle / "Contents/MacOS/velnor", "program");
    // Modes are part of the seal, so they are set outright and do not depend on the umask of the
    // process.
    fs::permissions(bundle / "Contents/MacOS/velnor", fs::perms(0755));
    write(bundle / "Contents/Resources/models/model.bin", modelBytes());
    // The target is relative to the folder that holds the link, Contents/Resources.
    fs::create_symlink("models/model.bin", bundle / "Contents/Resources/current");
    for (const char* file : {"Contents/Info.json", "Contents/Resources/models/model.bin"})
        fs::permissions(bundle / file, fs::perms(0644));
}

// Gives each test an unsigned bundle in a temporary home, plus a reader that takes the test root
// as its root authority. Members are initialised in declaration order, so home must precede
// bundle, and both bundle and root must precede signatures. The constructor body fills the bundle
// once they all exist.
class SealedBundle : public ::testing::Test {
protected:
    SealedBundle() { makeBundle(bundle); }

    // Without a signer the seal is ad hoc and has no signature file. The chain is PEM text for the
    // certificates above the leaf and stays empty when there are none.
    void sign(const std::optional<TestSigner>& signer, std::optional<std::string> team = {},
              std::optional<std::string> requirement = {}, std::string chain = {}) {
        ManifestCodeSignatures::SignOptions options{
            .identifier = "com.velnor.app", .team = team, .requirement = requirement};
        if (signer)
            options.signer =
                ManifestCodeSignatures::Signer{signer->certificatePEM, signer->privateKeyPEM, chain};
        ManifestCodeSignatures::sign(bundle, options);
    }
    // Fetches the static code anew on each call, so a test can alter the bundle between checks. A
    // missing requirement is passed as a null pointer. EXPECT is used because gtest's ASSERT
    // macros cannot return from a function that yields a value.
    int check(std::uint32_t flags, const std::optional<CodeRequirement>& requirement = {}) {
        const auto code = signatures.staticCode(bundle);
        EXPECT_TRUE(code);
        return signatures.checkValidity(*code, flags, requirement ? &*requirement : nullptr);
    }
    fs::path seal() const { return bundle / "Contents/_CodeSignature/CodeResources.json"; }
    fs::path cms() const { return bundle / "Contents/_CodeSignature/CodeSignature.p7s"; }

    TempHome home;
    fs::path bundle = home.path() / "Velnor.app";
    TestSigner root = TestSigner::authority("Velnor Test Root");
    ManifestCodeSignatures signatures{bundle, root.certificatePEM};
};

TEST_F(SealedBundle, TheSealListsEveryFileAndLinkInCompactSortedJson) {
    sign(std::nullopt);
    const std::string bytes = read(seal());
    const auto json = nlohmann::json::parse(bytes);
    // The parsed object keeps its keys sorted and dump adds no spaces, so the bytes match only if
    // the seal was written in that same form.
    EXPECT_EQ(json.dump(), bytes) << "compact, keys sorted";
    EXPECT_EQ(json.at("format"), 1);
    EXPECT_EQ(json.at("flags"), 2) << "ad hoc";
    EXPECT_EQ(json.at("identifier"), "com.velnor.app");
    // JSON has no octal numbers, so modes appear in decimal: 420 is 0644 and 493 is 0755. A link
    // is recorded by its target, without mode or hash.
    EXPECT_EQ(json.at("files"),
              nlohmann::json::parse(R"({"Contents/Info.json":{"mode":420,"sha256":")" +
                                    crypto::sha256Hex(R"({"CFBundleIdentifier":"com.velnor.app"})") +
                                    R"("},"Contents/MacOS/velnor":{"mode":493,"sha256":")" +
                                    crypto::sha256Hex("program") +
                                    R"("},"Contents/Resources/current":{"link":"models/model.bin"},)"
                                    R"("Contents/Resources/models/model.bin":{"mode":420,"sha256":")" +
                                    crypto::sha256Hex(modelBytes()) + R"("}})"));
    EXPECT_FALSE(fs::exists(cms())) << "ad hoc has no signature";
    const auto information = signatures.signingInformation(*signatures.staticCode(bundle));
    ASSERT_TRUE(information);
    const auto digest = crypto::sha256(bytes);
    // The unique value is the SHA-256 of the seal's bytes cut from 32 bytes to the first 20, so
    // any edit to the seal changes it.
    EXPECT_EQ(information->unique, std::vector<std::uint8_t>(digest.begin(), digest.begin() + 20));
    EXPECT_EQ(information->flags, 2u);
    EXPECT_TRUE(information->certificates.empty());

    const TestSigner leaf = root.issue("Velnor Team", "VELNOR1234");
    // Signing again replaces the ad hoc seal in place, and its flags go from 2 to 0.
    sign(leaf, "VELNOR1234", std::nullopt, root.certificatePEM);
    EXPECT_EQ(nlohmann::json::parse(read(seal())).at("flags"), 0);
    const auto signedInformation = signatures.signingInformation(*signatures.staticCode(bundle));
    ASSERT_TRUE(signedInformation);
    EXPECT_EQ(signedInformation->certificates,
              (std::vector<std::vector<std::uint8_t>>{leaf.certificateDER, root.certificateDER}))
        << "leaf first, then its chain";
    EXPECT_EQ(signedInformation->teamIdentifier, "VELNOR1234");
}

// Each change after signing, and what the full check and the requirement check (no file hashing) say.
TEST_F(SealedBundle, ChangesAfterSigningFailTheFullCheckWithTheirStatus) {
    const fs::path outside = home.path() / "outside";
    // The change is a callable because it has to run after the bundle has been rebuilt and signed
    // for its case. The two numbers are the statuses expected from fullCheck and from
    // requirementCheck.
    struct Case {
        const char* label;
        std::function<void()> change;
        int full;
        int requirementOnly;
    };
    const Case cases[] = {
        {"unchanged", [] {}, Status::valid, Status::valid},
        {"a file changed", [&] { write(bundle / "Contents/MacOS/velnor", "programme"); }, Status::badResource,
         Status::valid},
        {"a file added", [&] { write(bundle / "Contents/Resources/extra.txt", ""); }, Status::badResource,
         Status::valid},
        {"a file removed", [&] { fs::remove(bundle / "Contents/Info.json"); }, Status::badResource,
         Status::valid},
        {"a file re-moded", [&] { fs::permissions(bundle / "Contents/MacOS/velnor", fs::perms(0775)); },
         Status::badResource, Status::valid},
        {"a link retargeted",
         [&] {
             // The new target exists and lies inside the bundle, so what gives the change away is
             // the link's text differing from the sealed one.
             fs::remove(bundle / "Contents/Resources/current");
             fs::create_symlink("models", bundle / "Contents/Resources/current");
         },
         Status::badResource, Status::valid},
        {"a file replaced by a link to itself elsewhere",
         [&] {
             // Reading through the link would yield the same bytes, so the check has to look at
             // the entry itself and not at what it points to.
             fs::copy_file(bundle / "Contents/Info.json", outside / "Info.json");
             fs::remove(bundle / "Contents/Info.json");
             fs::create_symlink(outside / "Info.json", bundle / "Contents/Info.json");
         },
         Status::badResource, Status::valid},
        {"a folder swapped for a link to an equal folder outside",
         [&] {
             // Every path below the folder still leads to the same content if links are followed,
             // so comparing hashes alone would not notice the swap.
             fs::rename(bundle / "Contents/Resources/models", outside / "models");
             fs::create_symlink(outside / "models", bundle / "Contents/Resources/models");
         },
         Status::badResource, Status::valid},
        {"a file beside Contents", [&] { write(bundle / "README", ""); }, Status::badResource, Status::valid},
        {"a file beside the seal", [&] { write(bundle / "Contents/_CodeSignature/notes", ""); },
         Status::badResource, Status::valid},
        {"a fifo in place of a file",
         [&] {
             fs::remove(bundle / "Contents/Info.json");
             // An ordinary open for reading would block on a fifo until a writer appears, so this
             // case also shows that the check returns.
             ASSERT_EQ(mkfifo((bundle / "Contents/Info.json").c_str(), 0644), 0);
         },
         Status::badResource, Status::valid},
        {"the seal removed", [&] { fs::remove(seal()); }, Status::unsignedCode, Status::unsignedCode},
        {"the seal edited", [&] { write(seal(), read(seal()) + " "); }, Status::signatureFailed,
         Status::signatureFailed},
        {"the signature removed", [&] { fs::remove(cms()); }, Status::signatureFailed,
         Status::signatureFailed},
        {"the signature not CMS", [&] { write(cms(), "not a signature"); }, Status::signatureFailed,
         Status::signatureFailed},
        {"the signature of another seal",
         [&] {
             // Pairs the first seal with a signature made over another. The extra file makes the
             // second seal differ; afterwards the file is removed and the first seal restored, so
             // the files match the seal again and the signature is what fails.
             const std::string original = read(seal());
             write(bundle / "Contents/Resources/extra.txt", "");
             sign(TestSigner::make("Velnor Test A"));
             const std::string otherSignature = read(cms());
             fs::remove(bundle / "Contents/Resources/extra.txt");
             write(seal(), original);
             write(cms(), otherSignature);
         },
         Status::signatureFailed, Status::signatureFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Changes are not undone, so each case starts from a new bundle with a new signature. The
        // outside folder is emptied too, because copy_file fails when its target already exists.
        fs::remove_all(outside);
        fs::create_directories(outside);
        fs::remove_all(bundle);
        makeBundle(bundle);
        sign(TestSigner::make("Velnor Test A"));
        c.change();
        // The bundle meets this requirement, so a failure of the second check comes from the seal
        // or its signature.
        const auto designated = CodeRequirement::compile("identifier \"com.velnor.app\"");
        EXPECT_EQ(check(fullCheck), c.full);
        EXPECT_EQ(check(requirementCheck, designated), c.requirementOnly);
    }
}

TEST_F(SealedBundle, SealsThatDoNotReadAreRefusedAsInvalidSignatures) {
    sign(std::nullopt);
    const auto genuine = nlohmann::json::parse(read(seal()));
    // Edits a copy, so each case departs from the genuine seal in one respect. The result is
    // dumped compact and sorted again, which keeps the layout from being the reason for refusal.
    const auto edited = [&](const std::function<void(nlohmann::json&)>& edit) {
        nlohmann::json json = genuine;
        edit(json);
        return json.dump();
    };
    // Repeated keys have to be spliced in as text, because a JSON object in memory holds each key
    // once. One case drops the closing brace and appends a second identifier, the other inserts a
    // second entry before the first file.
    const std::string genuineText = genuine.dump();
    // Has the form of a real entry, with 64 hex digits, so the repetition is what must be refused.
    const std::string otherEntry = R"({"mode":420,"sha256":")" + std::string(64, '0') + "\"}";
    struct Case {
        const char* label;
        std::string seal;
    };
    const Case cases[] = {
        {"not JSON", "{\"files\":"},
        {"not an object", "[]"},
        {"an unknown format", edited([](auto& j) { j["format"] = 2; })},
        {"no format", edited([](auto& j) { j.erase("format"); })},
        {"an unknown key", edited([](auto& j) { j["extra"] = true; })},
        {"spaced out", genuine.dump(1)},
        {"a repeated key",
         genuineText.substr(0, genuineText.size() - 1) + ",\"identifier\":\"com.velnor.other\"}"},
        {"a repeated file", std::string(genuineText)
                                .replace(genuineText.find("\"Contents/Info.json\""), 0,
                                         "\"Contents/Info.json\":" + otherEntry + ",")},
        {"a path with ..", edited([&](auto& j) {
             // The entry copied here, and in the path cases that follow, is a valid one, so the
             // path alone is wrong.
             j["files"]["Contents/../../etc/passwd"] = j["files"]["Contents/Info.json"];
         })},
        {"an absolute path",
         edited([&](auto& j) { j["files"]["/etc/passwd"] = j["files"]["Contents/Info.json"]; })},
        {"a path outside Contents",
         edited([&](auto& j) { j["files"]["README"] = j["files"]["Contents/Info.json"]; })},
        {"a path in the seal's folder", edited([&](auto& j) {
             j["files"]["Contents/_CodeSignature/x"] = j["files"]["Contents/Info.json"];
         })},
        {"a link leading out",
         edited([](auto& j) { j["files"]["Contents/Resources/current"]["link"] = "../../../elsewhere"; })},
        {"an absolute link",
         edited([](auto& j) { j["files"]["Contents/Resources/current"]["link"] = "/etc"; })},
        {"a link stepping back after a name",
         edited([](auto& j) { j["files"]["Contents/Resources/current"]["link"] = "models/../../.."; })},
        {"a hash in capitals", edited([](auto& j) {
             // get_ref gives access to the stored string, so the loop changes the document itself.
             // The digest keeps its value; only its spelling differs, and the seal accepts lower
             // case alone.
             std::string& hash =
                 j["files"]["Contents/MacOS/velnor"]["sha256"].template get_ref<std::string&>();
             // toupper needs a value that fits an unsigned char, hence the inner cast.
             for (char& c : hash)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         })},
        {"a mode beyond the permission bits",
         edited([](auto& j) { j["files"]["Contents/MacOS/velnor"]["mode"] = 0100755; })},
        {"flags of the wrong type", edited([](auto& j) { j["flags"] = "2"; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The decoder is asked directly first. The same text then goes into the bundle, where an
        // unreadable seal must count as a failed signature, not as unsigned code, and must yield
        // no signing information.
        EXPECT_EQ(BundleSeal::decode(c.seal), std::nullopt);
        write(seal(), c.seal);
        EXPECT_EQ(check(fullCheck), Status::signatureFailed);
        EXPECT_EQ(signatures.signingInformation(*signatures.staticCode(bundle)), std::nullopt);
    }
    // The loop touched nothing but the seal, so putting the genuine text back must make the bundle
    // valid again. This shows that the refusals came from the seals.
    write(seal(), genuineText);
    EXPECT_EQ(check(fullCheck), Status::valid) << "the genuine seal still reads";
}

TEST_F(SealedBundle, SigningRefusesLinksLeadingOutAndKeysOfAnotherCertificate) {
    // Counted from Contents/Resources, two steps up reach the bundle's folder and the third leaves
    // it.
    fs::create_symlink("../../..", bundle / "Contents/Resources/up");
    EXPECT_THROW(sign(std::nullopt), Error);
    fs::remove(bundle / "Contents/Resources/up");
    fs::create_symlink("/etc/passwd", bundle / "Contents/Resources/up");
    EXPECT_THROW(sign(std::nullopt), Error);
    // A bad link left behind would make the later signings throw for the wrong reason.
    fs::remove(bundle / "Contents/Resources/up");

    const TestSigner a = TestSigner::make("Velnor Test A");
    const TestSigner b = TestSigner::make("Velnor Test B");
    // The certificate of one signer is paired with the key of another. Signing has to refuse this,
    // since a signature made with that key could not be verified with that certificate.
    EXPECT_THROW(
        ManifestCodeSignatures::sign(
            bundle, {.identifier = "com.velnor.app",
                     .signer = ManifestCodeSignatures::Signer{a.certificatePEM, b.privateKeyPEM, ""}}),
        Error);
    EXPECT_THROW(sign(std::nullopt, std::nullopt, "identifier"), Error)
        << "a requirement that does not compile";
    // From Contents/Resources/models one step up reaches Contents/Resources, and the rest of the
    // path leads back to model.bin. Stepping up is therefore allowed as long as the target stays
    // inside.
    fs::create_symlink("../models/model.bin", bundle / "Contents/Resources/models/again");
    sign(std::nullopt);
    EXPECT_EQ(check(fullCheck), Status::valid) << "a link that steps back and stays inside";
}

TEST_F(SealedBundle, TheDesignatedRequirementFollowsTheSignature) {
    const TestSigner team = root.issue("Velnor Team", "VELNOR1234");
    // The second authority issues a leaf with the same name and unit as the first, so the two
    // leaves can be told apart by key and root but not by what they say about themselves.
    const TestSigner strangerRoot = TestSigner::authority("Velnor Stranger Root");
    const TestSigner strangerTeam = strangerRoot.issue("Velnor Team", "VELNOR1234");
    const TestSigner self = TestSigner::make("Velnor Test A");
    // Takes the reader as a parameter because the answer depends on the reader's root authority as
    // well as on the bundle.
    const auto designated = [&](ManifestCodeSignatures& reader) {
        const auto requirement = reader.designatedRequirement(*reader.staticCode(bundle));
        return requirement ? requirement->text() : std::string("none");
    };
    ManifestCodeSignatures withoutRoot(bundle);

    sign(std::nullopt);
    // Forty hex digits are the first 20 bytes of the seal's SHA-256. The value has to be taken
    // here, before the next signing rewrites the seal.
    const std::string cdHash = crypto::sha256Hex(read(seal())).substr(0, 40);
    EXPECT_EQ(designated(signatures), "cdhash H\"" + cdHash + "\"");
    // A chain that ends in the reader's root gives a requirement on the team, which another leaf
    // of the same team could also meet. Without such a chain the requirement names the SHA-1 of
    // this one leaf.
    sign(team, "VELNOR1234", std::nullopt, root.certificatePEM);
    EXPECT_EQ(designated(signatures), "anchor apple generic and identifier \"com.velnor.app\" and "
                                      "certificate leaf[subject.OU] = \"VELNOR1234\"");
    EXPECT_EQ(designated(withoutRoot),
              "identifier \"com.velnor.app\" and certificate leaf = H\"" + team.sha1() + "\"")
        << "no root authority: no chain reaches one";
    // The unit is the expected one, but it counts for nothing when the chain ends at a root the
    // reader does not have.
    sign(strangerTeam, "VELNOR1234", std::nullopt, strangerRoot.certificatePEM);
    EXPECT_EQ(designated(signatures),
              "identifier \"com.velnor.app\" and certificate leaf = H\"" + strangerTeam.sha1() + "\"")
        << "a chain to another root";
    sign(self);
    EXPECT_EQ(designated(signatures),
              "identifier \"com.velnor.app\" and certificate leaf = H\"" + self.sha1() + "\"");
    // A requirement given at signing is stored in the seal and replaces the derived one. The
    // cdhash in it is still that of the ad hoc seal, which does no harm because only the text is
    // compared.
    sign(self, std::nullopt, "identifier \"com.velnor.app\" or cdhash H\"" + cdHash + "\"");
    EXPECT_EQ(designated(signatures), "identifier \"com.velnor.app\" or cdhash H\"" + cdHash + "\"")
        << "the seal's own";

    EXPECT_FALSE(signatures.staticCode(home.path())) << "not a bundle";
    EXPECT_FALSE(signatures.staticCode(home.path() / "missing"));
}

TEST(CodeRequirementTest, TextsCompileToTheirCanonicalFormOrNot) {
    const std::string hash(40, 'a');
    // The canonical field is the text printed after compiling; nullopt marks a text that must not
    // compile.
    struct Case {
        std::string text;
        std::optional<std::string> canonical;
    };
    // Compiling turns hash digits to lower case, reduces white space to single spaces and drops
    // parentheses that change nothing. Since "and" binds tighter than "or", a row such as a or b
    // and c needs no parentheses, while a and (b or c) keeps them. Hashes must have exactly 40 hex
    // digits, so both "abcd" and forty times "g" fail.
    const Case cases[] = {
        {"identifier \"com.velnor.app\"", "identifier \"com.velnor.app\""},
        {"cdhash H\"" + std::string(40, 'A') + "\"", "cdhash H\"" + hash + "\""},
        {"certificate leaf = H\"" + hash + "\"", "certificate leaf = H\"" + hash + "\""},
        {"certificate leaf[subject.OU] = \"VELNOR1234\"", "certificate leaf[subject.OU] = \"VELNOR1234\""},
        {"anchor apple generic", "anchor apple generic"},
        {"  identifier \"a\"  and\n(certificate leaf = H\"" + hash + "\" or certificate leaf = H\"" + hash +
             "\")",
         "identifier \"a\" and (certificate leaf = H\"" + hash + "\" or certificate leaf = H\"" + hash +
             "\")"},
        {"identifier \"a\" or identifier \"b\" and anchor apple generic",
         "identifier \"a\" or identifier \"b\" and anchor apple generic"},
        {"((identifier \"a\"))", "identifier \"a\""},
        {"identifier \"a\\\"b\"", "identifier \"a\\\"b\""},
        {"", std::nullopt},
        {"identifier", std::nullopt},
        {"identifier \"\"", std::nullopt},
        {"identifier \"a", std::nullopt},
        {"identifier a", std::nullopt},
        {"cdhash H\"abcd\"", std::nullopt},
        {"certificate leaf = H\"" + std::string(40, 'g') + "\"", std::nullopt},
        {"certificate leaf[subject.CN] = \"x\"", std::nullopt},
        {"anchor trusted", std::nullopt},
        {"identifier \"a\" and", std::nullopt},
        {"(identifier \"a\"", std::nullopt},
        {"identifier \"a\" identifier \"b\"", std::nullopt},
        {"identifier \"a\" & identifier \"b\"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto requirement = CodeRequirement::compile(c.text);
        // A failed compile becomes an empty optional, so accepted and refused texts go through the
        // same comparison.
        EXPECT_EQ(requirement ? std::optional(requirement->text()) : std::nullopt, c.canonical) << c.text;
        if (requirement) {
            // The canonical form must be stable: compiling the printed text and printing it again
            // changes nothing.
            EXPECT_EQ(CodeRequirement::compile(requirement->text())->text(), requirement->text());
        }
    }
}

TEST(CodeRequirementTest, RequirementsHoldForTheSubjectsTheyName) {
    const std::string leaf(40, 'b');
    const CodeRequirement::Subject team{.identifier = "com.velnor.app",
                                        .cdHash = std::vector<std::uint8_t>(20, 0xcd),
                                        .leafSHA1 = leaf,
                                        .leafOrganizationalUnit = "VELNOR1234",
                                        .anchored = true};
    // Differs from team in the anchor alone, which separates clauses about the leaf from those
    // about its root.
    CodeRequirement::Subject unanchored = team;
    unanchored.anchored = false;
    // Has no leaf details, so certificate clauses fail for it while identifier and cdhash can
    // still hold.
    const CodeRequirement::Subject adHoc{.identifier = "com.velnor.app",
                                         .cdHash = std::vector<std::uint8_t>(20, 0xcd)};
    const std::string teamText = "anchor apple generic and certificate leaf[subject.OU] = \"VELNOR1234\"";
    struct Case {
        std::string text;
        // Expected answers for the three subjects above, in the same order.
        bool team, unanchored, adHoc;
    };
    // Identifiers and units are compared with case, hash digits without: forty times "B" matches a
    // leaf of forty times "b". In the last row the unanchored and ad hoc subjects fail the anchor
    // clause but have the cdhash, so the parenthesis holds for them too.
    const Case cases[] = {
        {"identifier \"com.velnor.app\"", true, true, true},
        {"identifier \"com.Velnor.app\"", false, false, false},
        {"cdhash H\"" + std::string(40, 'c') + "\"", false, false, false},
        {"cdhash H\"" + crypto::hexEncode(std::vector<std::uint8_t>(20, 0xcd)) + "\"", true, true, true},
        {"certificate leaf = H\"" + leaf + "\"", true, true, false},
        {"certificate leaf = H\"" + std::string(40, 'B') + "\"", true, true, false},
        {teamText, true, false, false},
        {"certificate leaf[subject.OU] = \"VELNOR1234\"", true, true, false},
        {"certificate leaf[subject.OU] = \"velnor1234\"", false, false, false},
        {"identifier \"x\" or certificate leaf = H\"" + leaf + "\"", true, true, false},
        {"identifier \"com.velnor.app\" and (anchor apple generic or cdhash H\"" +
             crypto::hexEncode(std::vector<std::uint8_t>(20, 0xcd)) + "\")",
         true, true, true},
    };
    for (const Case& c : cases) {
        const auto requirement = CodeRequirement::compile(c.text);
        // ASSERT stops the test here, because the lines below dereference the requirement.
        ASSERT_TRUE(requirement) << c.text;
        EXPECT_EQ(requirement->isSatisfiedBy(team), c.team) << c.text;
        EXPECT_EQ(requirement->isSatisfiedBy(unanchored), c.unanchored) << c.text;
        EXPECT_EQ(requirement->isSatisfiedBy(adHoc), c.adHoc) << c.text;
    }
}

} // namespace
} // namespace velnor
