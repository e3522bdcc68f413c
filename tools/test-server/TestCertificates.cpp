/*
 * Makes a throwaway certificate chain in memory and writes it out as PEM files. The authority
 * comes first and signs itself; its key then signs the server's certificate. That key is never
 * written, so nothing more can be signed once create() returns. A failed check throws, and the
 * owning pointers release what was built so far.
 */
#include "test-server/TestCertificates.hpp"

#include "Support/Error.hpp"
#include "Support/Files.hpp"

#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>

namespace velnor::testserver {

namespace {

// One deleter with an overload per OpenSSL type, so each pointer is released by its matching
// function.
struct Freer {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Certificate = std::unique_ptr<X509, Freer>;

void check(bool ok, const char* step) {
    if (!ok)
        throw Error(std::string("OpenSSL: ") + step, VelnorErrorCode::cryptoFailure);
}

Key newKey() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    // No configuration database is attached, so values must be complete in themselves. The issuer
    // and subject set next are what "hash" and "keyid" read their keys from.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "certificate extension");
    // The certificate takes a copy, appended at the end (-1), so the extension is still ours to
    // free.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `key` named `commonName`, signed by `issuerKey` as `issuer` (itself when null).
Certificate makeCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
                            EVP_PKEY* issuerKey) {
    Certificate certificate(X509_new());
    check(certificate != nullptr, "certificate");
    X509* cert = certificate.get();
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starting a day (86400 s) back tolerates clocks that differ a little; the end lies two days
    // ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509* signer = issuer ? issuer : cert;
    // A self-signed certificate copies its own subject here, so the name must already be filled
    // in.
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    if (!issuer) {
        addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The authority needs this identifier because the server certificate's "keyid:always"
        // below copies it.
        addExtension(cert, cert, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
        // Clients match the host against these entries, so both the address and the name must be
        // listed.
        addExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers all fields set above. It returns the
    // signature's size, or 0 on failure.
    check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "signing");
    return certificate;
}

std::string pemOf(auto write) {
    std::unique_ptr<BIO, Freer> bio(BIO_new(BIO_s_mem()));
    check(bio && write(bio.get()), "PEM");
    char* data = nullptr;
    // The data still belongs to the BIO, so it is copied into the string before the BIO goes.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

TestCertificates TestCertificates::create(const std::filesystem::path& folder) {
    const Key authorityKey = newKey();
    const Certificate authority =
        makeCertificate(authorityKey.get(), "Velnor Test Authority", 1, nullptr, authorityKey.get());
    const Key serverKey = newKey();
    const Certificate server =
        makeCertificate(serverKey.get(), "127.0.0.1", 2, authority.get(), authorityKey.get());

    TestCertificates files{folder / "authority.pem", folder / "server.pem", folder / "server-key.pem"};
    atomicReplace(files.authority, pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, authority.get()); }),
                  0644);
    atomicReplace(files.certificate, pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); }),
                  0644);
    // Without a cipher the key is written unencrypted, so the server can load it from the path
    // alone; mode 0600 limits it to the owner.
    atomicReplace(files.privateKey, pemOf([&](BIO* bio) {
                      return PEM_write_bio_PrivateKey(bio, serverKey.get(), nullptr, nullptr, 0, nullptr,
                                                      nullptr);
                  }),
                  0600);
    return files;
}

} // namespace velnor::testserver
