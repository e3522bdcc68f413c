#include "Platform/Host/ManifestCodeSignatures.hpp"

#include "Support/Crypto.hpp"
#include "Support/Error.hpp"
#include "Support/SystemLog.hpp"

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sstream>

namespace velnor {

namespace {

namespace fs = std::filesystem;

const SystemLog& log() {
    static const SystemLog logger("com.velnor.app", "CodeSignature");
    return logger;
}

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return bytes.str();
}

template <class T, void (*Free)(T*)> struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Freer<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;

Bio memory(std::string_view bytes) {
    return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string openSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::vector<std::uint8_t> der(X509* certificate) {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate, &bytes);
    if (length <= 0)
        return {};
    std::vector<std::uint8_t> out(bytes, bytes + length);
    OPENSSL_free(bytes);
    return out;
}

// The signer's certificate once the signature over `manifest` verified; none otherwise. The chain is
// not judged here: whose signature is trusted is the caller's policy (pinned fingerprints).
std::optional<std::vector<std::uint8_t>> verifiedSigner(std::string_view signature,
                                                        std::string_view manifest) {
    Bio input = memory(signature);
    Cms cms(d2i_CMS_bio(input.get(), nullptr));
    if (!cms)
        return std::nullopt;
    Bio content = memory(manifest);
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                   CMS_BINARY | CMS_DETACHED | CMS_NO_SIGNER_CERT_VERIFY) != 1)
        return std::nullopt;
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    if (!signers || sk_X509_num(signers) < 1) {
        sk_X509_free(signers);
        return std::nullopt;
    }
    auto bytes = der(sk_X509_value(signers, 0));
    sk_X509_free(signers);
    if (bytes.empty())
        return std::nullopt;
    return bytes;
}

} // namespace

struct ManifestCodeSignatures::Signature {
    std::string identifier;
    std::uint32_t flags = 0;
    std::optional<std::string> team;
    std::optional<std::string> requirement;
    std::optional<std::vector<std::uint8_t>> certificate;
    std::vector<std::uint8_t> cdHash;
};

std::optional<StaticCode> ManifestCodeSignatures::staticCode(const fs::path& bundle) {
    std::error_code error;
    if (bundle.empty() || !fs::is_directory(bundle, error))
        return std::nullopt;
    return StaticCode{bundle};
}

std::optional<ManifestCodeSignatures::Signature> ManifestCodeSignatures::read(const fs::path& bundle) {
    const fs::path folderPath = bundle / folder;
    const auto manifest = readFile(folderPath / manifestName);
    if (!manifest)
        return std::nullopt;
    Signature signature;
    try {
        const auto json = nlohmann::json::parse(*manifest);
        signature.identifier = json.at("identifier").get<std::string>();
        signature.flags = json.at("flags").get<std::uint32_t>();
        if (json.contains("team"))
            signature.team = json.at("team").get<std::string>();
        if (json.contains("designatedRequirement"))
            signature.requirement = json.at("designatedRequirement").get<std::string>();
    } catch (const std::exception& e) {
        log().error("the signature manifest of %{public}s does not parse: %{public}s", bundle.string(),
                    e.what());
        return std::nullopt;
    }
    if (const auto cms = readFile(folderPath / signatureName)) {
        signature.certificate = verifiedSigner(*cms, *manifest);
        if (!signature.certificate) {
            log().error("the signature of %{public}s does not verify: %{public}s", bundle.string(),
                        openSslError());
            return std::nullopt;
        }
    } else {
        signature.flags |= adHocFlag;
    }
    const crypto::Sha256Digest digest = crypto::sha256(*manifest);
    signature.cdHash.assign(digest.begin(), digest.begin() + 20);
    return signature;
}

std::optional<std::string> ManifestCodeSignatures::designatedRequirement(const StaticCode& code) {
    const auto signature = read(code.bundle);
    if (!signature)
        return std::nullopt;
    if (signature->requirement)
        return signature->requirement;
    if (signature->certificate)
        return "identifier \"" + signature->identifier + "\" and certificate leaf = H\"" +
               crypto::sha1Hex(std::string_view(reinterpret_cast<const char*>(signature->certificate->data()),
                                                signature->certificate->size())) +
               "\"";
    return "cdhash H\"" + crypto::hexEncode(signature->cdHash) + "\"";
}

std::optional<SigningInformation> ManifestCodeSignatures::signingInformation(const StaticCode& code) {
    const auto signature = read(code.bundle);
    if (!signature)
        return std::nullopt;
    SigningInformation information;
    information.flags = signature->flags;
    if (signature->certificate)
        information.certificates.push_back(*signature->certificate);
    information.teamIdentifier = signature->team;
    information.unique = signature->cdHash;
    return information;
}

void ManifestCodeSignatures::sign(const fs::path& bundle, const SignOptions& options) {
    const fs::path folderPath = bundle / folder;
    nlohmann::json files = nlohmann::json::object();
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        if (!entry.is_regular_file())
            continue;
        const fs::path relative = fs::relative(entry.path(), bundle);
        if (relative.string().starts_with(std::string(folder) + "/"))
            continue;
        const auto bytes = readFile(entry.path());
        if (!bytes)
            throw Error("Не удалось прочитать " + entry.path().string(), VelnorErrorCode::cryptoFailure);
        nlohmann::json file = nlohmann::json::object();
        file["mode"] = static_cast<unsigned>(entry.status().permissions());
        file["sha256"] = crypto::sha256Hex(*bytes);
        files[relative.generic_string()] = std::move(file);
    }
    nlohmann::json manifest = nlohmann::json::object();
    manifest["files"] = std::move(files);
    manifest["flags"] = options.flags;
    manifest["identifier"] = options.identifier;
    if (options.team)
        manifest["team"] = *options.team;
    if (options.requirement)
        manifest["designatedRequirement"] = *options.requirement;
    const std::string text = manifest.dump();

    fs::create_directories(folderPath);
    std::ofstream(folderPath / manifestName, std::ios::binary | std::ios::trunc) << text;
    fs::remove(folderPath / signatureName);
    if (!options.signer)
        return;

    Bio certificateText = memory(options.signer->certificatePEM);
    Cert certificate(PEM_read_bio_X509(certificateText.get(), nullptr, nullptr, nullptr));
    Bio keyText = memory(options.signer->privateKeyPEM);
    Key key(PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr));
    if (!certificate || !key)
        throw Error("Ключ или сертификат подписи не читается: " + openSslError(),
                    VelnorErrorCode::cryptoFailure);
    Bio content = memory(text);
    Cms cms(CMS_sign(certificate.get(), key.get(), nullptr, content.get(), CMS_BINARY | CMS_DETACHED));
    if (!cms)
        throw Error("Не удалось подписать: " + openSslError(), VelnorErrorCode::cryptoFailure);
    Bio out(BIO_new(BIO_s_mem()));
    i2d_CMS_bio(out.get(), cms.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    std::ofstream(folderPath / signatureName, std::ios::binary | std::ios::trunc).write(data, length);
}

} // namespace velnor
