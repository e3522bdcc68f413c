// The signature record of the launch: identity, change and JSON as tables, the reading over simulated
// signatures, and bundles signed at test time read by the manifest reader.

#include "Permissions/AppSignature.hpp"
#include "Permissions/AppSignatureStore.hpp"
#include "Platform/BundleInfo.hpp"
#include "Platform/Host/ManifestCodeSignatures.hpp"
#include "Platform/Sim/SimulatedCodeSignatures.hpp"
#include "Support/Crypto.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TestSigner.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnor {
namespace {

// A record counts only if it is stored as data, parses as a JSON object and carries a version;
// whatever else lies under the key makes load() return nothing instead of failing the launch.
TEST(AppSignatureStoreTest, ADamagedOrMissingRecordReadsAsNoneAndIsReplacedBySave) {
    // The defaults sit on an in-memory store created here, so tests that use the same suite name
    // never see each other's records.
    UserDefaults defaults("signature-store-tests", std::make_shared<InMemoryDefaultsStore>());
    AppSignatureStore store(defaults);
    EXPECT_EQ(store.load(), std::nullopt);
    // In order: JSON cut off before its closing brace, a complete object that lacks the version,
    // an array where an object is expected, and a byte that is not valid UTF-8.
    for (const std::string damaged : {"{\"requirement\":\"r\"", "{\"requirement\":\"r\"}", "[1,2]", "\xff"}) {
        defaults.set(std::string(AppSignatureStore::key),
                     DefaultsValue::Data(damaged.begin(), damaged.end()));
        EXPECT_EQ(store.load(), std::nullopt) << damaged;
    }
    // The same key now holds a string instead of data, so the type is checked before the content.
    // The save below also has to replace this wrongly typed value.
    defaults.set(std::string(AppSignatureStore::key), std::string("not data"));
    EXPECT_EQ(store.load(), std::nullopt);

    const AppSignature adHoc{std::nullopt, std::nullopt, "cd-1", "2.0 (20)"};
    store.save(adHoc);
    EXPECT_EQ(store.load(), adHoc);
}

// The strongest identity available decides, and weaker fields are then ignored: a requirement
// first, the code hash without one, and the version when neither is there.
TEST(AppSignatureChangeTest, ComparesByRequirementElseCodeHashElseVersion) {
    // The positional order is requirement, certificate hash, code hash, version, as in each
    // initialiser below.
    const AppSignature signedV1{"req-A", "AA", "cd-1", "1.0"};
    struct Case {
        std::optional<AppSignature> previous;
        AppSignature current;
        bool changed;
    };
    // With no previous record there is nothing to compare, so nothing changed. In the second row
    // the certificate, code hash and version all differ, yet req-A equals req-A and the result is
    // false. The third row is the reverse: only the requirement differs and that alone is a
    // change. The ad hoc row keeps version 1.0 and changes through cd-1 against cd-2.
    const Case cases[] = {
        {std::nullopt, signedV1, false},
        {signedV1, AppSignature{"req-A", "BB", "cd-2", "2.0"}, false},
        {signedV1, AppSignature{"req-B", "AA", "cd-1", "1.0"}, true},
        {AppSignature{std::nullopt, std::nullopt, "cd-1", "1.0"},
         AppSignature{std::nullopt, std::nullopt, "cd-2", "1.0"}, true},
        {AppSignature{std::nullopt, std::nullopt, std::nullopt, "1.0"},
         AppSignature{std::nullopt, std::nullopt, std::nullopt, "1.0"}, false},
        {AppSignature{std::nullopt, std::nullopt, std::nullopt, "1.0"},
         AppSignature{std::nullopt, std::nullopt, std::nullopt, "1.1"}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppSignatureChange::isChanged(c.previous, c.current), c.changed) << c.current.identity();
}

// The call saves the current signature whatever it returns, so the next launch is compared with
// this one and a change is reported a single time.
TEST(AppSignatureStoreTest, CompareAndStoreRecordsEveryLaunchAndReportsAChangeOnce) {
    UserDefaults defaults("signature-store-tests", std::make_shared<InMemoryDefaultsStore>());
    AppSignatureStore store(defaults);
    const AppSignature first{std::nullopt, std::nullopt, std::nullopt, "1.0 (1)"};
    EXPECT_FALSE(store.compareAndStore(first)) << "a first launch";
    // Fields without a value are left out of the JSON, not written as null, so a signature with
    // only a version becomes an object with one key.
    const auto data = defaults.dataForKey(std::string(AppSignatureStore::key));
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), "{\"version\":\"1.0 (1)\"}");
    const AppSignature second{std::nullopt, std::nullopt, std::nullopt, "1.0 (2)"};
    // The version moves from 1.0 (1) to 1.0 (2), which is a change. The call has stored the second
    // signature by then, so the repeat compares it with itself and returns false.
    EXPECT_TRUE(store.compareAndStore(second));
    EXPECT_FALSE(store.compareAndStore(second));
    defaults.set(std::string(AppSignatureStore::key), std::string("{\"version\":\"1.0 (1)\"}"));
    EXPECT_FALSE(store.compareAndStore(first)) << "a string is no record";
}

TEST(AppSignatureReaderTest, ReadsTheRunningCodeAndTheBundleVersion) {
    const BundleInfo bundle("/Applications/Velnor.app",
                            BundleInfo::Dictionary{{"CFBundleShortVersionString", std::string("2.4.1")},
                                                   {"CFBundleVersion", std::string("318")}});
    const std::vector<std::uint8_t> leaf{1, 2, 3};
    // The expected code hash is these bytes as lowercase hex with leading zeros kept: 0xab, 0x01
    // gives ab01.
    const std::vector<std::uint8_t> unique{0xab, 0x01};
    // The literal holds the same three bytes as the leaf, so this is the hash of the whole
    // certificate content.
    const std::string leafSHA1 = crypto::sha1Hex(std::string_view("\x01\x02\x03", 3));
    const std::string adHocRequirement = "cdhash H\"" + std::string(40, 'a') + "\"";
    sim::SimulatedCodeSignatures signatures;
    struct Case {
        const char* label;
        std::optional<sim::SimulatedCodeSignatures::Signed> signature;
        AppSignature expected;
    };
    // The ad hoc row supplies a leaf as well, but its certificate hash must stay empty. The
    // unreadable row has a signature that yields neither requirement nor information, and it reads
    // exactly like the unsigned one. The version comes from the bundle, so it is present in all
    // four.
    const Case cases[] = {
        {"unsigned", std::nullopt, {std::nullopt, std::nullopt, std::nullopt, "2.4.1 (318)"}},
        {"signed",
         sim::SimulatedCodeSignatures::Signed{"identifier \"com.velnor.app\"",
                                              SigningInformation{0, {leaf}, "TEAM", unique}},
         {"identifier \"com.velnor.app\"", leafSHA1, "ab01", "2.4.1 (318)"}},
        {"ad hoc",
         sim::SimulatedCodeSignatures::Signed{adHocRequirement, SigningInformation{2, {leaf}, {}, unique}},
         {adHocRequirement, std::nullopt, "ab01", "2.4.1 (318)"}},
        {"unreadable",
         sim::SimulatedCodeSignatures::Signed{std::nullopt, std::nullopt},
         {std::nullopt, std::nullopt, std::nullopt, "2.4.1 (318)"}},
    };
    for (const Case& c : cases) {
        // One simulator serves all the rows, so each row sets the running code anew; for the
        // unsigned row it is cleared and no signature is registered.
        signatures.setSelf(c.signature ? std::optional(bundle.bundlePath()) : std::nullopt);
        if (c.signature)
            signatures.setSignature(bundle.bundlePath(), *c.signature);
        EXPECT_EQ(AppSignatureReader::current(bundle, signatures), c.expected) << c.label;
    }
    // Each version part missing from the bundle's dictionary is replaced by its own question mark.
    signatures.setSelf(std::nullopt);
    EXPECT_EQ(AppSignatureReader::current(BundleInfo("/x"), signatures).version, "? (?)");
}

// Builds a small bundle on disk that tests sign, alter and read back. The manifest file is the
// only link between sign() and read(), so edits made between them are seen.
class SignedBundle : public ::testing::Test {
protected:
    SignedBundle() {
        std::filesystem::create_directories(bundle / "Contents/MacOS");
        std::ofstream(bundle / "Contents/MacOS/velnor") << "program";
        std::ofstream(bundle / "Contents/Info.json") << "{}";
    }
    // Without a signer the bundle is signed ad hoc. Without a requirement the options leave it
    // empty, and the reading then supplies a derived one.
    void sign(const std::optional<testing::TestSigner>& signer, std::optional<std::string> requirement = {}) {
        ManifestCodeSignatures::SignOptions options{.identifier = "com.velnor.app",
                                                    .requirement = requirement};
        if (signer)
            options.signer = ManifestCodeSignatures::Signer{signer->certificatePEM, signer->privateKeyPEM};
        ManifestCodeSignatures::sign(bundle, options);
    }
    std::filesystem::path manifest() const { return bundle / "Contents/_CodeSignature/CodeResources.json"; }
    // The code hash is the first 40 hex digits of the SHA-256 over the raw manifest bytes, so a
    // new signing or a single added byte changes it. Binary mode keeps those bytes as they are.
    std::string cdHash() const {
        std::ifstream in(manifest(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        return crypto::sha256Hex(bytes).substr(0, 40);
    }
    // A new reader is made for each call, so no earlier result can hide a change on disk. The
    // empty dictionary makes the version "? (?)".
    AppSignature read() {
        ManifestCodeSignatures signatures(bundle);
        return AppSignatureReader::current(BundleInfo(bundle, BundleInfo::Dictionary{}), signatures);
    }

    // Must stay declared before the bundle path, whose initialiser calls home.path().
    TempHome home;
    std::filesystem::path bundle = home.path() / "Velnor.app";
};

TEST_F(SignedBundle, ASignedBundleReadsItsLeafCertificateHashAndRequirement) {
    const auto signer = testing::TestSigner::make("Velnor Test A");
    sign(signer);
    // The certificate hash is taken over the DER bytes, not over the PEM text that was handed to
    // the signer.
    const std::string sha1 = crypto::sha1Hex(std::string_view(
        reinterpret_cast<const char*>(signer.certificateDER.data()), signer.certificateDER.size()));
    const AppSignature signature = read();
    EXPECT_EQ(signature.certificateSHA1, sha1);
    EXPECT_EQ(signature.cdHash, cdHash());
    EXPECT_EQ(signature.requirement,
              "identifier \"com.velnor.app\" and certificate leaf = H\"" + sha1 + "\"");

    // Files are listed by their path relative to the bundle, with the hash of their content, here
    // the word the fixture wrote into the program.
    const auto json = nlohmann::json::parse(std::ifstream(manifest()));
    EXPECT_EQ(json.at("identifier"), "com.velnor.app");
    EXPECT_EQ(json.at("files").at("Contents/MacOS/velnor").at("sha256"), crypto::sha256Hex("program"));

    sign(signer, "identifier \"com.velnor.app\" and anchor apple generic");
    EXPECT_EQ(read().requirement, "identifier \"com.velnor.app\" and anchor apple generic")
        << "the manifest's own";
}

TEST_F(SignedBundle, AdHocUnsignedTamperedAndDamagedBundles) {
    EXPECT_EQ(read(), (AppSignature{std::nullopt, std::nullopt, std::nullopt, "? (?)"}))
        << "no manifest: unsigned";

    sign(std::nullopt);
    AppSignature adHoc = read();
    EXPECT_EQ(adHoc.certificateSHA1, std::nullopt);
    EXPECT_EQ(adHoc.requirement, "cdhash H\"" + cdHash() + "\"");
    EXPECT_EQ(adHoc.cdHash, cdHash());

    // The space appended next leaves the JSON valid, so the refusal comes from the signature check
    // and not from the parser.
    sign(testing::TestSigner::make("Velnor Test A"));
    { std::ofstream(manifest(), std::ios::app) << " "; }
    EXPECT_EQ(read(), (AppSignature{std::nullopt, std::nullopt, std::nullopt, "? (?)"}))
        << "a signature that does not verify reads as unsigned";
    std::ofstream(manifest(), std::ios::trunc) << "{\"identifier\":";
    EXPECT_EQ(read().requirement, std::nullopt) << "a manifest that does not parse reads as unsigned";
}

} // namespace
} // namespace velnor
