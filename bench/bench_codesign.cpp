// Checking a sealed bundle of about a thousand files and a 300 MiB model: the full check beside
// `sha256sum` over the same files (what hashing them costs anyway), and the requirement check, which
// reads only the seal, beside a bare CMS verification of the same seal.

#include "MedianRatios.hpp"
#include "Platform/Host/ManifestCodeSignatures.hpp"
#include "ScratchFolder.hpp"
#include "Support/Crypto.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sstream>

namespace velnor::bench {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A self-signed signer made for the run.
ManifestCodeSignatures::Signer makeSigner() {
    // OpenSSL objects are filled first and signed last, because X509_sign covers the fields as
    // they stand at that moment. A field set after it would leave a signature that no longer
    // matches.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // The value 2 encodes X.509 version 3, since the field counts from zero.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from now for 60 * 60 * 24 = 86,400 seconds, one day, which outlasts a benchmark run.
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 60L * 60 * 24);
    X509_set_pubkey(certificate, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Velnor Bench"), -1, -1, 0);
    // Issuer equals subject and the key signs its own certificate, so there is no chain to a root.
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_sign(certificate, key, EVP_sha256());
    // Runs a PEM writer against a memory BIO. The data pointer belongs to the BIO, so the text is
    // copied into a string before the BIO is freed.
    const auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<std::size_t>(length));
        BIO_free(bio);
        return text;
    };
    ManifestCodeSignatures::Signer signer{
        pem([&](BIO* bio) { PEM_write_bio_X509(bio, certificate); }),
        pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); }),
        ""};
    // The signer holds PEM text only, so both OpenSSL objects can go. The certificate took its own
    // reference to the key, hence the two separate frees.
    X509_free(certificate);
    EVP_PKEY_free(key);
    return signer;
}

// Builds the bundle on disk, signs it, then lists its files for sha256sum. The order matters:
// whatever is sealed must be complete on disk before sign runs.
struct Bundle {
    Bundle() {
        const auto bytes = crypto::randomBytes(64 << 10);
        const std::string chunk(bytes.begin(), bytes.end());
        for (int n = 0; n < 1000; ++n) {
            // Fifty files to a folder: n = 0 to 49 go to folder0 and n = 999 goes to folder19.
            const fs::path file = path / "Contents/Resources" / ("folder" + std::to_string(n / 50)) /
                                  ("file" + std::to_string(n) + ".dat");
            fs::create_directories(file.parent_path());
            // Sizes vary with n: 512 bytes for n = 0, 1509 for n = 1. The sum can reach past the
            // 65,536 bytes of the chunk, and substr then stops at its end.
            std::ofstream(file, std::ios::binary) << chunk.substr(0, 512 + (n * 997) % chunk.size());
        }
        fs::create_directories(path / "Contents/MacOS");
        std::ofstream(path / "Contents/Info.json") << R"({"CFBundleIdentifier":"com.velnor.app"})";
        std::ofstream model(path / "Contents/Resources/model.onnx", std::ios::binary);
        // 300 * 16 = 4800 writes of the 64 KiB chunk make 300 MiB.
        for (int n = 0; n < 300 * 16; ++n)
            model << chunk;
        // Closed by hand because the stream would otherwise stay open through the signing, with
        // its last bytes perhaps still in the buffer and absent from the hash.
        model.close();
        ManifestCodeSignatures::sign(path, {.identifier = "com.velnor.app", .signer = makeSigner()});
        // Walked after signing, so the seal's own folder exists by now and is left out of the
        // list.
        for (const auto& entry : fs::recursive_directory_iterator(path / "Contents"))
            if (entry.is_regular_file() && entry.path().parent_path().filename() != "_CodeSignature")
                fileList += entry.path().string() + "\n";
        // Kept beside the bundle and not inside it, so that the sealed contents do not change
        // after signing.
        std::ofstream(scratch.path() / "files.txt") << fileList;
    }
    // Declared before path because members are initialised in this order and path is derived from
    // it.
    ScratchFolder scratch{"codesign"};
    fs::path path = scratch.path() / "Velnor.app";
    std::string fileList;
};

// Built on the first call and then shared by the benchmarks. Each one calls it before its timed
// loop, so making and signing 300 MiB stays out of the figures.
Bundle& bundle() {
    static Bundle made;
    return made;
}

void BM_FullCheck(benchmark::State& state) {
    ManifestCodeSignatures signatures(bundle().path);
    const auto code = signatures.staticCode(bundle().path);
    for (auto _ : state)
        if (signatures.checkValidity(*code, 0x19, nullptr) != 0)
            state.SkipWithError("the bundle does not check");
}

// The -d '\n' makes xargs split at line ends alone, so a path with spaces stays one argument. The
// time includes starting a shell, xargs and sha256sum on each pass.
void BM_Reference_Sha256sum(benchmark::State& state) {
    const std::string command =
        "xargs -d '\\n' sha256sum < '" + (bundle().scratch.path() / "files.txt").string() + "' > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("sha256sum failed");
}

void BM_RequirementCheck(benchmark::State& state) {
    ManifestCodeSignatures signatures(bundle().path);
    const auto code = signatures.staticCode(bundle().path);
    // Compiled once ahead of the loop, so that the loop times the check and not the parsing of the
    // requirement.
    const auto requirement = CodeRequirement::compile("identifier \"com.velnor.app\"");
    for (auto _ : state)
        if (signatures.checkValidity(*code, 0x7, &*requirement) != 0)
            state.SkipWithError("the requirement does not hold");
}

// Both files are read up front, so the loop does no file access: each pass parses the signature
// and verifies it over the seal in memory.
void BM_Reference_CmsVerify(benchmark::State& state) {
    const std::string seal = read(bundle().path / "Contents/_CodeSignature/CodeResources.json");
    const std::string signature = read(bundle().path / "Contents/_CodeSignature/CodeSignature.p7s");
    for (auto _ : state) {
        // The BIOs are views of the strings, not copies, and reading uses them up, so each pass
        // makes new ones.
        BIO* input = BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size()));
        CMS_ContentInfo* cms = d2i_CMS_bio(input, nullptr);
        BIO* content = BIO_new_mem_buf(seal.data(), static_cast<int>(seal.size()));
        // The signature is detached, so the seal is supplied as separate content, and CMS_BINARY
        // keeps its line ends untouched. The signer's certificate is not checked against a store,
        // as it is self-signed and no store is passed.
        if (CMS_verify(cms, nullptr, nullptr, content, nullptr,
                       CMS_BINARY | CMS_DETACHED | CMS_NO_SIGNER_CERT_VERIFY) != 1)
            state.SkipWithError("the signature does not verify");
        CMS_ContentInfo_free(cms);
        BIO_free(content);
        BIO_free(input);
    }
}

// Wall-clock time, because the reference works in child processes whose CPU time this process's
// own clock would miss. Three fixed iterations keep the slow 300 MiB passes to a known number.
BENCHMARK(BM_FullCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);
BENCHMARK(BM_Reference_Sha256sum)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(3);
BENCHMARK(BM_RequirementCheck)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_Reference_CmsVerify)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);

} // namespace
} // namespace velnor::bench

int main(int argc, char** argv) {
    return velnor::bench::runWithMedianRatios(
        argc, argv,
        {{"full check, 1000 files + 300 MiB", "BM_FullCheck", "BM_Reference_Sha256sum", 0},
         {"requirement check", "BM_RequirementCheck", "BM_Reference_CmsVerify", 0}});
}
