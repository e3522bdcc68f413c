// Which signed bundles may replace the running copy: the pinned fingerprints, the requirement texts,
// every row of the policy and its refusals, and copies of the built bundle signed at test time.

#include "Platform/BundleInfo.hpp"
#include "Platform/Host/ManifestCodeSignatures.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TestSigner.hpp"
#include "Updates/SecuritySignatureChecker.hpp"
#include "Updates/UpdateSigningPolicy.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using testing::TestSigner;

// Checks the decision whether a signed bundle may replace the running copy, from its parts up to
// whole bundles. The first tests feed hand-made values to the pin parser, the requirement texts,
// the policy and the signer classifier. The SignedCopies tests then build bundles on disk, sign
// them with the fixture's own signers and put them through the checker, where those parts meet.
// Most results are compared as text through outcome(), which holds either a verdict or a refusal.
// This constant is the sentence that ends the signer-mismatch refusals.
const std::string closing = "Устанавливать не будем — обратитесь к администратору.";

// A text value is split at commas, semicolons, spaces, tabs and newlines; each piece loses its
// colons, is lower-cased and counts only with exactly 40 hexadecimal digits. A list is taken entry
// by entry without splitting. Bad pieces are dropped singly, so one mistyped pin does not cost the
// others.
TEST(PinnedSignerTest, FingerprintsAreReadFromTextOrListAndCleanedUp) {
    const std::string a(40, 'a');
    const std::string b = "0123456789abcdef0123456789abcdef01234567";
    std::string bWithColons;
    // Puts a colon before each pair but the first: 20 pairs and 19 colons, 59 characters that must
    // come back as the 40 of b.
    for (std::size_t i = 0; i < b.size(); i += 2)
        bWithColons += (i ? ":" : "") + b.substr(i, 2);
    // toupper is undefined for negative values other than EOF, and char may be signed, hence the
    // step through unsigned char.
    for (char& c : bWithColons)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* label;
        std::optional<InfoValue> value;
        std::vector<std::string> expected;
    };
    // The length rows miss 40 by one on either side, and the good fingerprint beside them has to
    // survive. With the carriage return the two stay one piece of 81 characters, so both are lost;
    // the list entry joined by a comma is lost for the same reason.
    const Case cases[] = {
        {"missing", std::nullopt, {}},
        {"one", a, {a}},
        {"capitals with colons", bWithColons, {b}},
        {"every separator, in runs", ",; " + a + " ,\t;\n" + b + "\n\n", {a, b}},
        {"a carriage return is no separator", a + "\r" + b, {}},
        {"39 digits dropped", a + "," + b.substr(1), {a}},
        {"41 digits dropped", a + "0," + b, {b}},
        {"not hexadecimal", std::string(40, 'g') + "," + b, {b}},
        {"repeats kept once, in the first place", b + "," + a + "," + bWithColons, {b, a}},
        {"empty text", std::string(), {}},
        {"a list of texts, others skipped",
         InfoCompound{"[\"" + a + "\",5,null,[\"" + b + "\"],\"" + bWithColons + "\"]"},
         {a, b}},
        {"a list entry is not split", InfoCompound{"[\"" + a + "," + b + "\"]"}, {}},
        {"a dictionary", InfoCompound{"{\"a\":\"" + a + "\"}"}, {}},
        {"a number", std::int64_t{5}, {}},
        {"a Bool", true, {}},
    };
    for (const Case& c : cases) {
        // A fresh dictionary for each row: the missing row must leave the key out altogether,
        // which is not the same input as an empty text under the key.
        BundleInfo::Dictionary info;
        if (c.value)
            info.emplace(std::string(InfoKey::updateSignerSHA1), *c.value);
        EXPECT_EQ(SecuritySignatureChecker::pinnedSignerSHA1sFrom(BundleInfo("/x", info)), c.expected)
            << c.label;
    }
    EXPECT_EQ(SecuritySignatureChecker::pinnedSignerSHA1sFrom(BundleInfo("/x")), std::vector<std::string>{})
        << "no information dictionary";
}

TEST(PinnedSignerTest, RequirementTexts) {
    const std::string a(40, 'a');
    const std::string b(40, 'b');
    struct Case {
        std::string bundleID;
        std::vector<std::string> sha1s;
        std::optional<std::string> expected;
    };
    // The identifier goes between quotes in the requirement's text, so a quote in it would end the
    // string early; the rows admit Latin letters, digits, dots and hyphens. Fingerprints that are
    // not 40 digits long are left out, and when none remains there is no requirement at all, since
    // the identifier alone would say nothing about the signer.
    const Case cases[] = {
        {"com.velnor.app", {a}, "identifier \"com.velnor.app\" and (certificate leaf = H\"" + a + "\")"},
        {"com.velnor-test.App2",
         {a, b},
         "identifier \"com.velnor-test.App2\" and (certificate leaf = H\"" + a +
             "\" or certificate leaf = H\"" + b + "\")"},
        {"com.velnor.app",
         {"x", a.substr(1), b},
         "identifier \"com.velnor.app\" and (certificate leaf = H\"" + b + "\")"},
        {"com.velnor.app", {}, std::nullopt},
        {"com.velnor.app", {a.substr(1)}, std::nullopt},
        {"", {a}, std::nullopt},
        {"com.velnor app", {a}, std::nullopt},
        {"com.velnor_app", {a}, std::nullopt},
        {"com.velnor.\"app", {a}, std::nullopt},
        {"ком.велнор", {a}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SecuritySignatureChecker::pinnedRequirementString(c.bundleID, c.sha1s), c.expected)
            << c.bundleID;
        // The text and the compiled requirement must agree: inputs that give a text also compile,
        // and the refused ones give neither.
        EXPECT_EQ(SecuritySignatureChecker::pinnedRequirement(c.bundleID, c.sha1s).has_value(),
                  c.expected.has_value())
            << "compiles: " << c.bundleID;
    }

    struct TeamCase {
        const char* team;
        bool valid;
    };
    // A team is ten capital letters or digits. The refused ones have nine or eleven characters,
    // lower case, a hyphen among ten characters, or nothing; they get no requirement, so a
    // malformed team does not reach the quoted text.
    for (const TeamCase& c :
         {TeamCase{"VELNOR1234", true}, TeamCase{"0123456789", true}, TeamCase{"VELNOR123", false},
          TeamCase{"VELNOR12345", false}, TeamCase{"Velnor1234", false}, TeamCase{"VELNOR-234", false},
          TeamCase{"", false}}) {
        const auto requirement = SecuritySignatureChecker::appleTeamRequirement(c.team);
        EXPECT_EQ(requirement ? std::optional(requirement->text()) : std::nullopt,
                  c.valid ? std::optional("anchor apple generic and certificate leaf[subject.OU] = \"" +
                                          std::string(c.team) + "\"")
                          : std::nullopt)
            << c.team;
    }
    EXPECT_TRUE(SecuritySignatureChecker::isSHA1Hex(a));
    EXPECT_TRUE(SecuritySignatureChecker::isSHA1Hex(std::string(40, 'F')));
    EXPECT_FALSE(SecuritySignatureChecker::isSHA1Hex(a.substr(1)));
    EXPECT_FALSE(SecuritySignatureChecker::isSHA1Hex(std::string(39, 'a') + "g"));
}

// Folds a verdict or a refusal into one text, so that a table can expect either in a single
// column; a refusal reads as kind, colon, description. Another type of exception is not caught
// here and fails the test.
std::string outcome(const std::function<UpdateSigningVerdict()>& decide) {
    try {
        return decide() == UpdateSigningVerdict::keepsPermissions ? "keepsPermissions" : "resetsPermissions";
    } catch (const UpdateInstallError& e) {
        return std::string(UpdateInstallError::kindName(e.kind())) + ": " + e.description();
    }
}

// 12 + 28 = 40 digits, with the first twelve unlike the rest, so a message that shows the wrong
// part of the fingerprint, or too much of it, is noticed.
const std::string sha1S = "0123456789ab" + std::string(28, 'c');
const UpdateSigner teamR = UpdateSigner::appleTeam("RRRRRRRRRR");
const UpdateSigner teamC = UpdateSigner::appleTeam("CCCCCCCCCC");
// Reads sha1S during its own initialisation. Objects at namespace scope in one source file are
// initialised in the order of their definitions, so sha1S has to stay above it.
const UpdateSigner certificateS = UpdateSigner::certificate(sha1S);
const UpdateSigner certificateR = UpdateSigner::certificate(std::string(40, 'f'));
const UpdateSigner adHoc = UpdateSigner::adHoc();

TEST(UpdateSigningPolicyTest, EveryRowOfTheDecision) {
    const std::set<std::string> trusted{"CCCCCCCCCC"};
    const std::string mismatch = "signerMismatch: ";
    struct Case {
        const char* label;
        // In order: the running signer, the candidate's signer, whether the candidate meets the
        // running copy's requirement, and whether its certificate is pinned. Both signers have the
        // same type, so swapping them would still compile.
        UpdateSigningFacts facts;
        std::set<std::string> trustedTeams;
        bool allowLegacyAdHoc;
        std::string expected;
    };
    // A met requirement wins even with an ad hoc candidate and is the one way here to keep the
    // permissions; a pin resets them. The trustedTeams set helps only a running copy that is ad
    // hoc: for teamR and certificateR the same teamC is refused with CCCCCCCCCC in the set. The
    // legacy switch likewise opens just ad hoc to ad hoc, not certificate to ad hoc.
    const Case cases[] = {
        {"the running requirement met", {certificateR, adHoc, true, false}, {}, false, "keepsPermissions"},
        {"team: the same team",
         {teamR, UpdateSigner::appleTeam("RRRRRRRRRR"), false, false},
         {},
         false,
         "resetsPermissions"},
        {"team: pinned", {teamR, certificateS, false, true}, {}, false, "resetsPermissions"},
        {"team: another team",
         {teamR, teamC, false, false},
         trusted,
         false,
         mismatch +
             "Обновление подписано другим разработчиком (команда CCCCCCCCCC, у установленной версии — "
             "RRRRRRRRRR). " +
             closing},
        {"team: a certificate",
         {teamR, certificateS, false, false},
         {},
         false,
         mismatch +
             "Обновление подписано другим сертификатом (SHA-1 0123456789ab), не тем, которым подписана "
             "установленная версия. " +
             closing},
        {"certificate: pinned", {certificateR, certificateS, false, true}, {}, false, "resetsPermissions"},
        {"certificate: a trusted team is not enough",
         {certificateR, teamC, false, false},
         trusted,
         false,
         mismatch +
             "Обновление подписано другим разработчиком (команда CCCCCCCCCC), не тем, которым подписана "
             "установленная версия. " +
             closing},
        {"certificate: ad hoc, even allowed",
         {certificateR, adHoc, false, false},
         {},
         true,
         mismatch + "Обновление не подписано сертификатом, а установленная версия подписана. " + closing},
        {"ad hoc: pinned", {adHoc, certificateS, false, true}, {}, false, "resetsPermissions"},
        {"ad hoc: a trusted team", {adHoc, teamC, false, false}, trusted, false, "resetsPermissions"},
        {"ad hoc: an untrusted team",
         {adHoc, teamC, false, false},
         {},
         false,
         mismatch + "Обновление подписано незнакомым разработчиком (команда CCCCCCCCCC). " + closing},
        {"ad hoc: legacy ad hoc allowed", {adHoc, adHoc, false, false}, {}, true, "resetsPermissions"},
        {"ad hoc: ad hoc",
         {adHoc, adHoc, false, false},
         {},
         false,
         mismatch + "Обновление не подписано сертификатом, и установленная версия тоже не подписана. " +
             closing},
        {"ad hoc: a certificate",
         {adHoc, certificateS, false, false},
         {},
         false,
         mismatch + "Обновление подписано незнакомым сертификатом (SHA-1 0123456789ab). " + closing},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            outcome([&] { return UpdateSigningPolicy::decide(c.facts, c.trustedTeams, c.allowLegacyAdHoc); }),
            c.expected)
            << c.label;
}

TEST(UpdateSigningPolicyTest, EveryRefusalSentence) {
    struct Case {
        UpdateSigner candidate;
        UpdateSigner running;
        std::string sentence;
    };
    // Three kinds of candidate against three kinds of running copy. A candidate with a certificate
    // gets the same sentence whether the running copy has a team or a certificate, so seven
    // different sentences would be wrong to expect as nine.
    const Case cases[] = {
        {teamC, teamR,
         "Обновление подписано другим разработчиком (команда CCCCCCCCCC, у установленной версии — "
         "RRRRRRRRRR). "},
        {teamC, certificateR,
         "Обновление подписано другим разработчиком (команда CCCCCCCCCC), не тем, которым подписана "
         "установленная версия. "},
        {teamC, adHoc, "Обновление подписано незнакомым разработчиком (команда CCCCCCCCCC). "},
        {certificateS, teamR,
         "Обновление подписано другим сертификатом (SHA-1 0123456789ab), не тем, которым подписана "
         "установленная версия. "},
        {certificateS, certificateR,
         "Обновление подписано другим сертификатом (SHA-1 0123456789ab), не тем, которым подписана "
         "установленная версия. "},
        {certificateS, adHoc, "Обновление подписано незнакомым сертификатом (SHA-1 0123456789ab). "},
        {adHoc, teamR,
         "Обновление не подписано сертификатом разработчика, а установленная версия подписана (команда "
         "RRRRRRRRRR). "},
        {adHoc, certificateR, "Обновление не подписано сертификатом, а установленная версия подписана. "},
        {adHoc, adHoc, "Обновление не подписано сертификатом, и установленная версия тоже не подписана. "},
    };
    for (const Case& c : cases) {
        // The running signer goes first here, the other way round from the table, where the
        // candidate leads.
        const UpdateInstallError error = UpdateSigningPolicy::refusal(c.running, c.candidate);
        EXPECT_EQ(error, UpdateInstallError::signerMismatch(c.sentence + closing));
        EXPECT_EQ(error.description(), c.sentence + closing) << "shown unchanged";
    }
    EXPECT_EQ(UpdateSigningPolicy::shortFingerprint(sha1S), "0123456789ab");
    // A text shorter than twelve characters comes back whole instead of failing.
    EXPECT_EQ(UpdateSigningPolicy::shortFingerprint("abc"), "abc");
}

TEST(UpdateSignerClassifierTest, AdHocThenCertificateThenTeam) {
    // teamHolds plays the answer to whether the signature really belongs to the team it names, so
    // the order of the classes can be tested without a bundle.
    const auto classify = [](UpdateSignerClassifier::Reading reading, bool teamHolds) {
        return UpdateSignerClassifier::classify(reading,
                                                [teamHolds](const std::string&) { return teamHolds; });
    };
    // The ad hoc flag wins over a certificate and a team that are both present, and a reading
    // without a fingerprint is ad hoc whatever team it names. A team counts only when the callback
    // confirms it; otherwise, as in the last line, the signer falls back to its certificate.
    EXPECT_EQ(classify({true, sha1S, "RRRRRRRRRR"}, true), adHoc);
    EXPECT_EQ(classify({false, std::nullopt, "RRRRRRRRRR"}, true), adHoc);
    EXPECT_EQ(classify({false, sha1S, std::nullopt}, true), certificateS);
    EXPECT_EQ(classify({false, sha1S, "RRRRRRRRRR"}, true), teamR);
    EXPECT_EQ(classify({false, sha1S, "RRRRRRRRRR"}, false), certificateS);
}

// The environment variable goes first, and an empty one counts as unset; otherwise the folder
// fixed when the tests were compiled is used.
fs::path builtBundle() {
    if (const char* dir = std::getenv("VELNOR_BUNDLE_DIR"); dir && *dir)
        return dir;
    return VELNOR_BUILT_BUNDLE_DIR;
}

// Copies of this build's Velnor.app with fixture versions, signed by stand-ins: a root authority with
// team leaves, a self-signed leaf that can be pinned, a stranger, ad hoc.
class SignedCopies : public ::testing::Test {
protected:
    // The number of a value becomes part of the copy's folder name in signedCopy().
    enum class Signing {
        team,
        teamAgain,
        teamNamingItsLeaf,
        otherTeam,
        teamUnderAnotherRoot,
        shortTeam,
        pinned,
        stranger,
        adHoc
    };

    // The files are hard links to the build's; nothing here writes into one. A program of more than
    // 16 MiB (a debug build's is hundreds) becomes a stub of the same name and mode, so that a check
    // does not hash it dozens of times; the benchmark measures large files.
    fs::path copy(const std::string& name, const std::string& version) {
        const fs::path bundle = home.path() / name / "Velnor.app";
        // fs::copy makes the bundle's own folder but no missing parents. The hard links need the
        // temporary home on the same file system as the build; across file systems fs::copy
        // throws.
        fs::create_directories(bundle.parent_path());
        fs::copy(builtBundle(), bundle, fs::copy_options::recursive | fs::copy_options::create_hard_links);
        for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
            // The type is tested first, as file_size has no usable answer for a folder. The limit
            // is 16 x 1 048 576 = 16 777 216 bytes, and a file of exactly that size stays a link.
            if (!entry.is_regular_file() || entry.file_size() <= (16u << 20))
                continue;
            // The mode has to be read while the file exists. Removing the name before writing
            // protects the build: opening the link would truncate the file that both names share.
            // Should the iteration come upon the new stub, it is far below the limit and is passed
            // over.
            const fs::perms mode = entry.status().permissions();
            fs::remove(entry.path());
            std::ofstream(entry.path()) << "stub of " << entry.path().filename().string();
            fs::permissions(entry.path(), mode);
        }
        // A signature taken over from the build would be left in place, and a copy that is never
        // signed afterwards would not count as unsigned.
        fs::remove_all(bundle / "Contents/_CodeSignature");
        fs::create_directories(bundle / "Contents/MacOS");
        std::ifstream in(bundle / "Contents/Info.json");
        auto info = nlohmann::json::parse(in);
        in.close();
        info["CFBundleShortVersionString"] = version;
        info["CFBundleVersion"] = "7";
        // Replaced by a new file, for the same reason as the stubs: writing through the link would
        // change the version in the build itself.
        fs::remove(bundle / "Contents/Info.json");
        std::ofstream(bundle / "Contents/Info.json") << info.dump();
        return bundle;
    }

    void sign(const fs::path& bundle, Signing signing) {
        ManifestCodeSignatures::SignOptions options{.identifier = identifier};
        // Sets the signer and the claimed team separately, so a bundle can claim a team whatever
        // its certificate chains to. A null authority, as for the self-signed signers, gives an
        // empty text in place of the issuer's certificate.
        const auto by = [&](const TestSigner& signer, std::optional<std::string> team,
                            const TestSigner* authority) {
            options.signer = ManifestCodeSignatures::Signer{signer.certificatePEM, signer.privateKeyPEM,
                                                            authority ? authority->certificatePEM : ""};
            options.team = std::move(team);
        };
        switch (signing) {
        case Signing::team:
            by(team, "VELNOR1234", &root);
            break;
        case Signing::teamAgain:
            by(teamAgain, "VELNOR1234", &root);
            break;
        case Signing::teamNamingItsLeaf:
            by(team, "VELNOR1234", &root);
            // Names this one leaf, where the default requirement also accepts a renewed leaf of
            // the team. A candidate signed by teamAgain therefore fails the running copy's
            // requirement but still has the same team, and the permissions are reset instead of
            // kept.
            options.requirement =
                "identifier \"" + identifier + "\" and certificate leaf = H\"" + team.sha1() + "\"";
            break;
        case Signing::otherTeam:
            by(otherTeam, "OTHER56789", &root);
            break;
        // Claims the same team as the regular signer but chains to a root the checker is not
        // given, so the claim is not confirmed and the bundle is judged by its certificate.
        case Signing::teamUnderAnotherRoot:
            by(impostor, "VELNOR1234", &impostorRoot);
            break;
        // VELNOR123 has nine characters, so no team requirement can be made for it. Although the
        // known root issued it, this signer counts as a plain certificate.
        case Signing::shortTeam:
            by(shortTeam, "VELNOR123", &root);
            break;
        case Signing::pinned:
            by(pinned, std::nullopt, nullptr);
            break;
        case Signing::stranger:
            by(stranger, std::nullopt, nullptr);
            break;
        // The signer stays unset, which makes the signature ad hoc.
        case Signing::adHoc:
            break;
        }
        ManifestCodeSignatures::sign(bundle, options);
    }

    // A copy signed so, made once per test.
    fs::path signedCopy(Signing signing, const std::string& role) {
        // Role and number together, such as running0 and candidate0, keep two copies apart when
        // both sides are signed alike: one is version 1.0, the other 2.0.
        const std::string name = role + std::to_string(static_cast<int>(signing));
        if (!copies.contains(name)) {
            copies[name] = copy(name, role == "running" ? "1.0" : "2.0");
            sign(copies[name], signing);
        }
        return copies[name];
    }

    std::string check(const fs::path& running, const fs::path& candidate,
                      std::vector<std::string> pinnedSHA1s = {}) {
        // A new checker for each call, so a running signer remembered for one pair does not carry
        // over to the next. The root given here is the one that team leaves have to chain to.
        ManifestCodeSignatures signatures(running, root.certificatePEM);
        // The tests rely on VELNOR1234 not being in trustedTeams(); otherwise an ad hoc copy could
        // be replaced by that team's bundle and the refusals expected below would not come.
        SecuritySignatureChecker checker(signatures, running, std::move(pinnedSHA1s),
                                         UpdateSigningPolicy::trustedTeams());
        return outcome([&] { return checker.check(candidate, identifier); });
    }

    TempHome home;
    // The copies keep the build's identifier and check() asks for the same one, so the signer
    // tests do not end at a foreign identifier.
    const std::string identifier =
        BundleInfo::load(builtBundle()).bundleIdentifier().value_or("com.velnor.app");
    // Members are initialised in the order they are declared, and issue() is called on the root,
    // so a root has to stand above its leaves. The same holds for impostorRoot and impostor.
    TestSigner root = TestSigner::authority("Velnor Stand-in Root");
    TestSigner team = root.issue("Velnor Team", "VELNOR1234");
    TestSigner teamAgain = root.issue("Velnor Team, renewed", "VELNOR1234");
    TestSigner otherTeam = root.issue("Other Team", "OTHER56789");
    TestSigner shortTeam = root.issue("Short Team", "VELNOR123");
    TestSigner impostorRoot = TestSigner::authority("Impostor Root");
    TestSigner impostor = impostorRoot.issue("Velnor Team", "VELNOR1234");
    TestSigner pinned = TestSigner::make("Velnor Pinned");
    TestSigner stranger = TestSigner::make("Stranger");
    std::map<std::string, fs::path> copies;
};

TEST_F(SignedCopies, SignersOfRealBundlesGetTheirVerdicts) {
    const std::string mismatch = "signerMismatch: ";
    // The fingerprints belong to certificates the fixture makes, so the expected sentences take
    // the first twelve digits from the signer itself.
    const auto short12 = [](const TestSigner& signer) { return signer.sha1().substr(0, 12); };
    struct Case {
        const char* label;
        Signing running;
        Signing candidate;
        // Gives the checker the fingerprint of pinned, whoever signed the candidate. The stranger
        // and the ad hoc candidate are refused with it set: a pin admits its own certificate and
        // nothing else.
        bool pin;
        std::string expected;
    };
    const Case cases[] = {
        {"the same signer", Signing::team, Signing::team, false, "keepsPermissions"},
        {"a renewed leaf of the same team meets the team's requirement", Signing::team, Signing::teamAgain,
         false, "keepsPermissions"},
        {"a pinned new certificate", Signing::team, Signing::pinned, true, "resetsPermissions"},
        {"the same team, another explicit requirement", Signing::teamNamingItsLeaf, Signing::teamAgain, false,
         "resetsPermissions"},
        {"the same certificate", Signing::pinned, Signing::pinned, false, "keepsPermissions"},
        {"ad hoc to pinned", Signing::adHoc, Signing::pinned, true, "resetsPermissions"},
        {"a stranger", Signing::team, Signing::stranger, true,
         mismatch + "Обновление подписано другим сертификатом (SHA-1 " + short12(stranger) +
             "), не тем, которым подписана установленная версия. " + closing},
        {"the pinned certificate, not pinned", Signing::team, Signing::pinned, false,
         mismatch + "Обновление подписано другим сертификатом (SHA-1 " + short12(pinned) +
             "), не тем, которым подписана установленная версия. " + closing},
        {"another team", Signing::team, Signing::otherTeam, false,
         mismatch +
             "Обновление подписано другим разработчиком (команда OTHER56789, у установленной версии — "
             "VELNOR1234). " +
             closing},
        {"the team's name under another root", Signing::team, Signing::teamUnderAnotherRoot, false,
         mismatch + "Обновление подписано другим сертификатом (SHA-1 " + short12(impostor) +
             "), не тем, которым подписана установленная версия. " + closing},
        {"a team of nine characters", Signing::team, Signing::shortTeam, false,
         mismatch + "Обновление подписано другим сертификатом (SHA-1 " + short12(shortTeam) +
             "), не тем, которым подписана установленная версия. " + closing},
        {"ad hoc to a team", Signing::team, Signing::adHoc, false,
         mismatch +
             "Обновление не подписано сертификатом разработчика, а установленная версия подписана (команда "
             "VELNOR1234). " +
             closing},
        {"ad hoc to a certificate", Signing::pinned, Signing::adHoc, true,
         mismatch + "Обновление не подписано сертификатом, а установленная версия подписана. " + closing},
        {"ad hoc to ad hoc", Signing::adHoc, Signing::adHoc, false,
         mismatch + "Обновление не подписано сертификатом, и установленная версия тоже не подписана. " +
             closing},
        {"a stranger to ad hoc", Signing::adHoc, Signing::stranger, false,
         mismatch + "Обновление подписано незнакомым сертификатом (SHA-1 " + short12(stranger) + "). " +
             closing},
        {"a team to ad hoc", Signing::adHoc, Signing::team, false,
         mismatch + "Обновление подписано незнакомым разработчиком (команда VELNOR1234). " + closing},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(signedCopy(c.running, "running"), signedCopy(c.candidate, "candidate"),
                        c.pin ? std::vector{pinned.sha1()} : std::vector<std::string>{}),
                  c.expected)
            << c.label;
}

TEST_F(SignedCopies, BundlesThatAreNotWhatTheySayAreRefused) {
    const fs::path running = signedCopy(Signing::team, "running");
    const std::string invalid = "signatureInvalid: Подпись обновления не прошла проверку: ";

    // Signed correctly first and altered afterwards: the seal does not cover the added file, so
    // the signature fails although the signer is the right one.
    const fs::path changed = copy("changed", "2.0");
    sign(changed, Signing::team);
    std::ofstream(changed / "Contents/Resources/added.txt") << "after signing";
    EXPECT_EQ(check(running, changed), invalid + "код -67054");

    // copy() removed the build's signature and nothing signs this one again.
    const fs::path unsealed = copy("unsealed", "2.0");
    EXPECT_EQ(check(running, unsealed), invalid + "код -67062");

    // The right identifier takes this folder past the identifier check, so the missing signature
    // is what gets named, in words and not as a code.
    const fs::path notABundle = home.path() / "folder";
    fs::create_directories(notABundle / "Contents");
    std::ofstream(notABundle / "Contents/Info.json")
        << nlohmann::json{{"CFBundleIdentifier", identifier}}.dump();
    EXPECT_EQ(check(running, notABundle), invalid + "нет подписи");

    // Just the first letter changes case, and the bundle is signed after the change, so the seal
    // fits and the refusal comes from comparing identifiers with regard to case.
    const fs::path otherCase = copy("case", "2.0");
    std::string upper = identifier;
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    fs::remove(otherCase / "Contents/Info.json");
    std::ofstream(otherCase / "Contents/Info.json") << nlohmann::json{{"CFBundleIdentifier", upper}}.dump();
    sign(otherCase, Signing::team);
    EXPECT_EQ(check(running, otherCase), invalid + "чужой идентификатор программы");
    fs::remove(otherCase / "Contents/Info.json");
    // A number in place of the text is refused like a foreign identifier, not converted.
    std::ofstream(otherCase / "Contents/Info.json") << nlohmann::json{{"CFBundleIdentifier", 5}}.dump();
    EXPECT_EQ(check(running, otherCase), invalid + "чужой идентификатор программы") << "not a text";
    // Nothing exists there, so there is no signature either; that the identifier is named shows
    // that it is checked first.
    EXPECT_EQ(check(running, home.path() / "missing"), invalid + "чужой идентификатор программы");

    // The candidate is properly signed, but a running copy that cannot be read counts as ad hoc,
    // so the policy's ad hoc row decides and refuses the unfamiliar team.
    EXPECT_EQ(check(home.path() / "missing", signedCopy(Signing::team, "candidate")),
              "signerMismatch: Обновление подписано незнакомым разработчиком (команда VELNOR1234). " +
                  closing)
        << "no running code reads as ad hoc";
}

// Counts how often the running code is asked for.
class CountingSignatures final : public CodeSignatures {
public:
    // Keeps a reference, so the inner object has to outlive this one. All calls are passed on, so
    // the checker works with the real answers.
    explicit CountingSignatures(CodeSignatures& inner)
        : inner_(inner) {}
    std::optional<StaticCode> selfStaticCode() override {
        ++selfCalls;
        return inner_.selfStaticCode();
    }
    std::optional<StaticCode> staticCode(const fs::path& bundle) override {
        return inner_.staticCode(bundle);
    }
    int checkValidity(const StaticCode& code, std::uint32_t flags,
                      const CodeRequirement* requirement) override {
        return inner_.checkValidity(code, flags, requirement);
    }
    std::optional<CodeRequirement> designatedRequirement(const StaticCode& code) override {
        return inner_.designatedRequirement(code);
    }
    std::optional<SigningInformation> signingInformation(const StaticCode& code) override {
        return inner_.signingInformation(code);
    }
    // Atomic because several threads may ask at once; a plain counter could lose a count and hide
    // a second call.
    std::atomic<int> selfCalls{0};

private:
    CodeSignatures& inner_;
};

TEST_F(SignedCopies, TheRunningSignerIsWorkedOutOnceForAllThreads) {
    const fs::path running = signedCopy(Signing::team, "running");
    ManifestCodeSignatures host(running, root.certificatePEM);
    CountingSignatures signatures(host);
    // The four threads share this checker with no lock around it, so doing the work once is up to
    // the checker.
    const SecuritySignatureChecker checker(signatures, running, {}, {});
    // Sized in advance: the threads hold references to the elements, which growth would
    // invalidate, and each writes to its own.
    std::vector<UpdateSigner> seen(4);
    std::vector<std::thread> threads;
    for (auto& signer : seen)
        threads.emplace_back([&checker, &signer] { signer = checker.runningSignerOnce(); });
    for (auto& thread : threads)
        thread.join();
    // Read after the joins, which make the threads' writes visible here.
    for (const auto& signer : seen)
        EXPECT_EQ(signer, UpdateSigner::appleTeam("VELNOR1234"));
    EXPECT_FALSE(checker.runningIsAdHocOnce());
    // Counted after the ad hoc question as well, so that answer has to come from the same
    // remembered signer: five questions, one reading.
    EXPECT_EQ(signatures.selfCalls, 1);

    // With no running code there is no signer to read, and the answer is ad hoc rather than an
    // error.
    ManifestCodeSignatures unsignedHost(home.path() / "missing");
    EXPECT_TRUE(SecuritySignatureChecker(unsignedHost, home.path() / "missing", {}, {}).runningIsAdHocOnce());
}

} // namespace
} // namespace velnor
