/*
 * Builds throwaway P-256 keys and X.509 certificates with OpenSSL and hands them out as plain
 * strings and bytes. The three factories go through build, differing in the authority flag, the
 * organisational unit and the issuer. A TestSigner holds no OpenSSL handles, so it can be copied
 * freely; the price is that issuing a leaf parses the authority's PEM texts again.
 */
#include "Support/Fixtures/TestSigner.hpp"

#include "Support/Crypto.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace velnor::testing {

namespace {

// Takes over the BIO and frees it. The data pointer refers to the BIO's own buffer, so the text
// must be copied out before the free.
std::string drain(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

// The first -1 lets OpenSSL measure the value up to its terminating zero; the second appends the
// entry after those already there, so CN precedes OU in the subject.
void addName(X509_NAME* name, const char* field, const std::string& value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. X509_add_ext stores a copy, so the extension made here is still ours to free.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for a new key; signed by `issuer` with its key, else by itself.
TestSigner build(const std::string& commonName, const std::optional<std::string>& organizationalUnit,
                 bool authority, const TestSigner* issuer) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    if (!key || !certificate)
        throw std::runtime_error("no test key");
    // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate, 2);
    std::uint64_t serial = 0;
    for (const std::uint8_t byte : crypto::randomBytes(8))
        serial = serial << 8 | byte;
    // Halving and adding one keeps the serial positive and non-zero: eight zero bytes give 1,
    // eight 0xFF bytes give 2^63.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), (serial >> 1) + 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 60L * 60 * 24);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    addName(name, "CN", commonName);
    if (organizationalUnit)
        addName(name, "OU", *organizationalUnit);

    // Without an issuer these two stay aliases of the new certificate and key, which makes the
    // result self-signed. The cleanup at the end depends on the same distinction.
    X509* issuerCertificate = certificate;
    EVP_PKEY* signingKey = key;
    if (issuer) {
        BIO* certificateText =
            BIO_new_mem_buf(issuer->certificatePEM.data(), static_cast<int>(issuer->certificatePEM.size()));
        issuerCertificate = PEM_read_bio_X509(certificateText, nullptr, nullptr, nullptr);
        BIO_free(certificateText);
        BIO* keyText =
            BIO_new_mem_buf(issuer->privateKeyPEM.data(), static_cast<int>(issuer->privateKeyPEM.size()));
        signingKey = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
        BIO_free(keyText);
        if (!issuerCertificate || !signingKey)
            throw std::runtime_error("the issuer does not read");
    }
    // A self-signed certificate takes its own subject here, so the subject entries have to be in
    // place before this call.
    X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
    if (authority) {
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate, issuerCertificate, NID_key_usage, "critical,digitalSignature");
    }
    // The signature covers the names, the validity, the key and the extensions, so signing comes
    // after all of them.
    X509_sign(certificate, signingKey, EVP_sha256());

    TestSigner signer;
    BIO* certificateText = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certificateText, certificate);
    signer.certificatePEM = drain(certificateText);
    BIO* keyText = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(keyText, key, nullptr, nullptr, 0, nullptr, nullptr);
    signer.privateKeyPEM = drain(keyText);
    // Starting from a null pointer makes i2d_X509 allocate the buffer itself, which is why it is
    // released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    signer.certificateDER.assign(der, der + length);
    OPENSSL_free(der);
    // Only handles parsed from the issuer's PEM are separate objects; freeing the aliases of a
    // self-signed certificate here would free them twice.
    if (issuer) {
        X509_free(issuerCertificate);
        EVP_PKEY_free(signingKey);
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
    return signer;
}

} // namespace

TestSigner TestSigner::make(const std::string& commonName) {
    return build(commonName, std::nullopt, false, nullptr);
}

TestSigner TestSigner::authority(const std::string& commonName) {
    return build(commonName, std::nullopt, true, nullptr);
}

TestSigner TestSigner::issue(const std::string& commonName,
                             const std::optional<std::string>& organizationalUnit) const {
    return build(commonName, organizationalUnit, false, this);
}

std::string TestSigner::sha1() const {
    return crypto::sha1Hex(
        std::string_view(reinterpret_cast<const char*>(certificateDER.data()), certificateDER.size()));
}

} // namespace velnor::testing
