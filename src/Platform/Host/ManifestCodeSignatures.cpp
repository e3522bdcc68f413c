/*
 * Hashes a bundle's content into a seal, optionally signs that seal, and later checks the bundle
 * against it. Reading goes through load(), which decodes the seal, holds its ad-hoc flag against
 * the signature file, verifies the CMS signature and collects the certificates into a Loaded.
 * checkValidity(), designatedRequirement() and signingInformation() all start from that result,
 * and only the first goes on to compare files. sign() works the other way: it walks the bundle,
 * encodes the seal, signs those bytes and writes to disk last. No result is cached, so a later
 * call sees the bundle as it is then.
 */
#include "Platform/Host/ManifestCodeSignatures.hpp"

#include "Platform/Host/BundleSeal.hpp"
#include "Support/Crypto.hpp"
#include "Support/Error.hpp"
#include "Support/Files.hpp"
#include "Support/SystemLog.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>
#include <utility>

namespace velnor {

namespace {

namespace fs = std::filesystem;
namespace Status = CodeSignatureStatus;

const SystemLog& log() {
    static const SystemLog logger("com.velnor.app", "CodeSignature");
    return logger;
}

// An open descriptor, closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1)
        : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}
    // The swap hands the old descriptor to `other`, whose destructor closes it, so neither
    // descriptor leaks nor is closed twice.
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Follows a link in the bundle path itself, unlike openInside(): the caller chooses where the
// bundle is, and the no-link rule starts below it.
Descriptor openFolder(const fs::path& path) {
    return Descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A name inside `folder`, never through a link.
Descriptor openInside(int folder, const char* name, int flags) {
    // O_NOFOLLOW guards only the last component of a path, so callers open nested folders one name
    // at a time, each relative to the descriptor before.
    return Descriptor(::openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC));
}

// The whole content of an open regular file, up to `limit` bytes; none beyond it or on a read error.
std::optional<std::string> readAll(int fd, std::size_t limit) {
    std::string bytes;
    char buffer[1 << 16];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        // The limit is inclusive: content of exactly `limit` bytes passes here, and the next read
        // returns 0 and ends the loop. The negative count is tested first, so the cast never sees
        // one.
        if (count < 0 || bytes.size() + static_cast<std::size_t>(count) > limit)
            return std::nullopt;
        if (count == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

// `buffer` is the caller's, reused from file to file.
std::optional<std::string> sha256Hex(int fd, std::vector<std::uint8_t>& buffer) {
    crypto::Sha256Hasher hasher;
    // Grows the buffer to 1 MiB on the first file; for later files the size already fits and
    // nothing is allocated.
    buffer.resize(1 << 20);
    while (true) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            return crypto::hexEncode(hasher.finish());
        hasher.update(std::span(buffer.data(), static_cast<std::size_t>(count)));
    }
}

std::optional<std::string> linkTarget(int folder, const char* name) {
    std::string target(4096, '\0');
    const ssize_t length = ::readlinkat(folder, name, target.data(), target.size());
    // readlinkat() cuts a long target without an error and adds no terminator. A completely filled
    // buffer is therefore taken as cut, which leaves 4095 bytes as the longest target accepted.
    if (length < 0 || static_cast<std::size_t>(length) >= target.size())
        return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// 64 MiB, the limit for the seal and for the signature file. It also keeps both lengths within the
// int that memory() casts to.
constexpr std::size_t sealLimit = 64u << 20;

// Puts the OpenSSL free function into the deleter's type, so the owners below carry no function
// pointer and release on every return path.
template <class T, void (*Free)(T*)> struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Freer<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Store = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;

struct CertStackFree {
    // Frees the certificates together with the stack, so a Certs must own a reference to each of
    // them. Stacks that only borrow their certificates are released with sk_X509_free() instead.
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using Certs = std::unique_ptr<STACK_OF(X509), CertStackFree>;

Bio memory(std::string_view bytes) {
    // The BIO reads the caller's bytes in place without copying them, so they must outlive it.
    return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string openSslError() {
    // Takes the oldest queued error, usually the root cause, and drops the rest so that a later
    // failure does not report them as its own.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::vector<std::uint8_t> der(X509* certificate) {
    unsigned char* bytes = nullptr;
    // With a null pointer passed in, i2d_X509() allocates the output itself; it is copied into the
    // vector and then given back with OPENSSL_free().
    const int length = i2d_X509(certificate, &bytes);
    if (length <= 0)
        return {};
    std::vector<std::uint8_t> out(bytes, bytes + length);
    OPENSSL_free(bytes);
    return out;
}

Certs readCertificates(std::string_view pem) {
    // Reads PEM blocks until one fails to parse, keeping those before it. Text without a
    // certificate gives an empty stack, not a null one.
    Certs certificates(sk_X509_new_null());
    Bio text = memory(pem);
    while (X509* certificate = PEM_read_bio_X509(text.get(), nullptr, nullptr, nullptr))
        sk_X509_push(certificates.get(), certificate);
    ERR_clear_error(); // the end of the text reads as an error
    return certificates;
}

std::optional<std::string> organizationalUnit(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    // The search starts at -1, before the first entry, so of several organisational units the
    // first one counts.
    const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    if (index < 0)
        return std::nullopt;
    unsigned char* text = nullptr;
    // Converts whichever ASN.1 string type the certificate uses to UTF-8, so the value can be
    // compared and quoted as plain text.
    const int length =
        ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0)
        return std::nullopt;
    std::string value(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    OPENSSL_free(text);
    return value;
}

// The signer first, then each certificate's issuer among the rest, then any left over.
std::vector<X509*> chainOrder(X509* signer, STACK_OF(X509) * certificates) {
    // Leaves out the signer's own copy, which would otherwise appear twice in the chain. The
    // result borrows its pointers from the two arguments and must not outlive them.
    std::vector<X509*> rest;
    for (int i = 0; i < sk_X509_num(certificates); ++i)
        if (X509_cmp(sk_X509_value(certificates, i), signer) != 0)
            rest.push_back(sk_X509_value(certificates, i));
    std::vector<X509*> chain{signer};
    // Each round looks for the issuer of the last certificate placed. With signer L and rest {R,
    // I}, the first round appends I, the second R, giving L, I, R. A find shrinks `rest` and a
    // round without one ends the loop, so it terminates even when a certificate issued itself.
    for (bool found = true; found && !rest.empty();) {
        found = false;
        for (auto it = rest.begin(); it != rest.end(); ++it) {
            if (X509_check_issued(*it, chain.back()) == X509_V_OK) {
                chain.push_back(*it);
                rest.erase(it);
                found = true;
                // erase() has invalidated the iterator, and the next issuer has to be sought from
                // the start anyway.
                break;
            }
        }
    }
    // Certificates that fit nowhere are kept, so signingInformation() still reports them.
    chain.insert(chain.end(), rest.begin(), rest.end());
    return chain;
}

bool verifiesToRoot(const std::string& rootPEM, const std::vector<X509*>& chain) {
    Certs roots = readCertificates(rootPEM);
    Store store(X509_STORE_new());
    for (int i = 0; i < sk_X509_num(roots.get()); ++i)
        X509_STORE_add_cert(store.get(), sk_X509_value(roots.get(), i));
    // A signature outlives its certificate's validity period, as a time-stamped one does.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME);
    // The certificates that came with the signature serve only as links towards a root; just those
    // from `rootPEM` enter the store. The stack borrows its entries from `chain`, hence the plain
    // sk_X509_free() below.
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (std::size_t i = 1; i < chain.size(); ++i)
        sk_X509_push(untrusted, chain[i]);
    StoreContext context(X509_STORE_CTX_new());
    bool verified = false;
    if (X509_STORE_CTX_init(context.get(), store.get(), chain.front(), untrusted) == 1)
        verified = X509_verify_cert(context.get()) == 1;
    sk_X509_free(untrusted);
    // A chain that does not verify is an ordinary answer here, so its errors must not linger for
    // openSslError().
    ERR_clear_error();
    return verified;
}

// Compares every sealed item with the bundle, opening each relative to its folder without following
// links, so a link put in place of a folder cannot make it read outside the bundle.
int verifyResources(int root, const BundleSeal& seal) {
    std::size_t matched = 0;
    std::vector<std::uint8_t> buffer;
    const bool walked = walkBundle(
        root, [&](const std::string& path, int folder, const char* name, const struct stat& status) {
            const auto item = seal.items.find(path);
            // An item the seal does not list makes the bundle invalid.
            if (item == seal.items.end())
                return false;
            if (S_ISLNK(status.st_mode)) {
                // linkTarget() gives none on failure, which differs from the sealed target, so an
                // unreadable link is refused by the same comparison.
                if (!item->second.link || linkTarget(folder, name) != item->second.link)
                    return false;
            } else {
                // The mask drops the file type and keeps the permission, set-id and sticky bits:
                // 0100755 becomes 0755. A changed permission alone therefore breaks the seal.
                if (item->second.link || (status.st_mode & 07777) != item->second.mode)
                    return false;
                // O_NONBLOCK keeps the open from waiting if a pipe has taken the file's place
                // since the walk looked at it; the checks below then require a regular file with
                // the inode the walk reported.
                const Descriptor file = openInside(folder, name, O_RDONLY | O_NONBLOCK);
                struct stat opened {};
                if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
                    opened.st_ino != status.st_ino || sha256Hex(file.get(), buffer) != item->second.sha256)
                    return false;
            }
            ++matched;
            return true;
        });
    // The count finds sealed items that are gone: with three sealed and two present the walk
    // succeeds, but 2 differs from 3.
    return walked && matched == seal.items.size() ? Status::valid : Status::badResource;
}

// A seal that read, with its verified signature.
struct Loaded {
    BundleSeal seal;
    std::vector<std::uint8_t> cdHash;
    // DER bytes, leaf first; empty for ad hoc.
    std::vector<std::vector<std::uint8_t>> certificates;
    std::optional<std::string> leafOrganizationalUnit;
    bool anchored = false;

    CodeRequirement::Subject subject() const {
        CodeRequirement::Subject subject{.identifier = seal.identifier,
                                         .cdHash = cdHash,
                                         .leafOrganizationalUnit = leafOrganizationalUnit,
                                         .anchored = anchored};
        // An ad-hoc seal has no leaf, so leafSHA1 stays unset; designatedRequirement() tells the
        // two kinds apart by that.
        if (!certificates.empty())
            subject.leafSHA1 = crypto::sha1Hex(std::string_view(
                reinterpret_cast<const char*>(certificates.front().data()), certificates.front().size()));
        return subject;
    }
};

// The seal and its signature (the CMS signature verified, not the files), or the status that says why not.
struct Reading {
    std::optional<Loaded> loaded;
    // Meaningful only while `loaded` is empty; the default lets a successful load return just its
    // Loaded.
    int status = Status::valid;
};

Reading load(int root, const std::optional<std::string>& rootCertificatePEM) {
    const Descriptor contents = openInside(root, "Contents", O_RDONLY | O_DIRECTORY);
    const Descriptor folder =
        contents ? openInside(contents.get(), "_CodeSignature", O_RDONLY | O_DIRECTORY) : Descriptor();
    const Descriptor sealFile =
        folder ? openInside(folder.get(), BundleSeal::sealName.data(), O_RDONLY | O_NONBLOCK) : Descriptor();
    // A seal that cannot be opened, for whatever reason, counts as no signature at all, while one
    // that opens but does not decode is a failed signature.
    if (!sealFile)
        return {std::nullopt, Status::unsignedCode};
    const auto bytes = readAll(sealFile.get(), sealLimit);
    auto seal = bytes ? BundleSeal::decode(*bytes) : std::nullopt;
    if (!seal) {
        log().error("the seal of the bundle does not read");
        return {std::nullopt, Status::signatureFailed};
    }
    Loaded loaded;
    loaded.seal = std::move(*seal);
    const crypto::Sha256Digest digest = crypto::sha256(*bytes);
    // Keeps 20 of the digest's 32 bytes. They cover the seal as stored, so a changed byte anywhere
    // in it gives another hash.
    loaded.cdHash.assign(digest.begin(), digest.begin() + 20);

    const Descriptor signatureFile =
        openInside(folder.get(), BundleSeal::signatureName.data(), O_RDONLY | O_NONBLOCK);
    const bool adHoc = (loaded.seal.flags & CodeSignatures::adHocFlag) != 0;
    // The flag and the signature file must agree. Ad hoc with a signature file fails, and so does
    // a signed seal whose file is gone, which thus cannot pass for ad hoc.
    if (adHoc != !signatureFile)
        return {std::nullopt, Status::signatureFailed};
    if (adHoc)
        return {std::move(loaded)};

    const auto signature = readAll(signatureFile.get(), sealLimit);
    // An unreadable signature file leaves `input` and then `cms` null, so it ends in the same
    // failure as one that does not verify.
    Bio input = signature ? memory(*signature) : Bio();
    Cms cms(input ? d2i_CMS_bio(input.get(), nullptr) : nullptr);
    // Verifies the very bytes that were decoded and hashed above, not a second reading of the file
    // that could differ.
    Bio content = memory(*bytes);
    // The signer's certificate is not judged here: trust is the requirement's business.
    if (!cms || CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                           CMS_BINARY | CMS_DETACHED | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        log().error("the signature of the bundle's seal does not verify: %{public}s", openSslError());
        return {std::nullopt, Status::signatureFailed};
    }
    // The signers' stack is the caller's to free but its certificates belong to `cms`, whereas
    // CMS_get1_certs() gives references of its own, which Certs releases.
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    const Certs all(CMS_get1_certs(cms.get()));
    // Exactly one signer is required, because the leaf, its organisational unit and the chain
    // order all derive from a single certificate.
    if (!signers || sk_X509_num(signers) != 1 || !all) {
        sk_X509_free(signers);
        return {std::nullopt, Status::signatureFailed};
    }
    const std::vector<X509*> chain = chainOrder(sk_X509_value(signers, 0), all.get());
    for (X509* certificate : chain)
        loaded.certificates.push_back(der(certificate));
    loaded.leafOrganizationalUnit = organizationalUnit(chain.front());
    // Without a root certificate nothing is anchored, however complete the chain is.
    loaded.anchored = rootCertificatePEM && verifiesToRoot(*rootCertificatePEM, chain);
    sk_X509_free(signers);
    return {std::move(loaded)};
}

} // namespace

// Checks only the shape of the folder, with Contents and MacOS as real directories and not links;
// the seal is not looked at.
std::optional<StaticCode> ManifestCodeSignatures::staticCode(const fs::path& bundle) {
    if (bundle.empty())
        return std::nullopt;
    const Descriptor root = openFolder(bundle);
    const Descriptor contents =
        root ? openInside(root.get(), "Contents", O_RDONLY | O_DIRECTORY) : Descriptor();
    const Descriptor executables =
        contents ? openInside(contents.get(), "MacOS", O_RDONLY | O_DIRECTORY) : Descriptor();
    if (!executables)
        return std::nullopt;
    return StaticCode{bundle};
}

int ManifestCodeSignatures::checkValidity(const StaticCode& code, std::uint32_t flags,
                                          const CodeRequirement* requirement) {
    // One descriptor serves both the seal and the file comparison, so both concern the same folder
    // even if the path is replaced meanwhile.
    const Descriptor root = openFolder(code.bundle);
    if (!root)
        return Status::unsignedCode;
    const Reading reading = load(root.get(), rootCertificatePEM_);
    const auto& loaded = reading.loaded;
    if (!loaded)
        return reading.status;
    // Runs after load(), since the item list is worth comparing only once its signature has
    // verified, and before the requirement, so a changed file is reported ahead of an unmet
    // requirement.
    if (!(flags & doNotValidateResources)) {
        if (const int status = verifyResources(root.get(), loaded->seal); status != Status::valid)
            return status;
    }
    if (requirement && !requirement->isSatisfiedBy(loaded->subject()))
        return Status::requirementFailed;
    return Status::valid;
}

std::optional<CodeRequirement> ManifestCodeSignatures::designatedRequirement(const StaticCode& code) {
    const Descriptor root = openFolder(code.bundle);
    const auto loaded = root ? load(root.get(), rootCertificatePEM_).loaded : std::nullopt;
    if (!loaded)
        return std::nullopt;
    if (loaded->seal.designatedRequirement)
        return requirement(*loaded->seal.designatedRequirement);
    const auto quoted = &CodeRequirement::quoted;
    const std::string identifier = "identifier " + quoted(loaded->seal.identifier);
    const auto subject = loaded->subject();
    // The fallback for ad hoc names this one seal, as 40 hex digits; sealing changed content
    // yields a different requirement. The certificate forms below do not depend on the content, so
    // they also hold for another build with the same identifier and signer.
    if (!subject.leafSHA1)
        return requirement("cdhash H\"" + crypto::hexEncode(loaded->cdHash) + "\"");
    if (loaded->anchored && loaded->leafOrganizationalUnit)
        return requirement("anchor apple generic and " + identifier +
                           " and certificate leaf[subject.OU] = " + quoted(*loaded->leafOrganizationalUnit));
    return requirement(identifier + " and certificate leaf = H\"" + *subject.leafSHA1 + "\"");
}

// Reports what the seal and its signature say without comparing the files; that takes
// checkValidity(). The team comes from the seal, not from the certificate.
std::optional<SigningInformation> ManifestCodeSignatures::signingInformation(const StaticCode& code) {
    const Descriptor root = openFolder(code.bundle);
    const auto loaded = root ? load(root.get(), rootCertificatePEM_).loaded : std::nullopt;
    if (!loaded)
        return std::nullopt;
    return SigningInformation{.flags = loaded->seal.flags,
                              .certificates = loaded->certificates,
                              .teamIdentifier = loaded->seal.teamIdentifier,
                              .unique = loaded->cdHash};
}

void ManifestCodeSignatures::sign(const fs::path& bundle, const SignOptions& options) {
    // Throws in every case, so the code after a failed check can rely on what was checked.
    const auto fail = [&bundle](const std::string& why) {
        throw Error("Не удалось подписать " + bundle.string() + ": " + why, VelnorErrorCode::cryptoFailure);
    };
    BundleSeal seal;
    seal.identifier = options.identifier;
    seal.flags = options.signer ? 0 : adHocFlag;
    seal.teamIdentifier = options.team;
    seal.designatedRequirement = options.requirement;
    // Parsed here because designatedRequirement() will parse the sealed text again; a text that
    // does not parse is refused before anything is written.
    if (options.requirement && !requirement(*options.requirement))
        fail("требование не разбирается: " + *options.requirement);

    const Descriptor root = openFolder(bundle);
    if (!root)
        fail("папка не открывается");
    std::string problem;
    std::vector<std::uint8_t> buffer;
    const bool walked = walkBundle(
        root.get(), [&](const std::string& path, int folder, const char* name, const struct stat& status) {
            BundleSeal::Item item;
            if (S_ISLNK(status.st_mode)) {
                item.link = linkTarget(folder, name);
                // Judged from the link's own path, since a relative target depends on the folder
                // the link lies in.
                if (!item.link || !BundleSeal::linkStaysInside(path, *item.link)) {
                    problem = "ссылка ведёт за пределы программы: " + path;
                    return false;
                }
            } else {
                const Descriptor file = openInside(folder, name, O_RDONLY | O_NONBLOCK);
                const auto digest = file ? sha256Hex(file.get(), buffer) : std::nullopt;
                if (!digest) {
                    problem = "файл не читается: " + path;
                    return false;
                }
                // Uses the same mask as verifyResources(); the two must stay alike or freshly
                // sealed files would not match.
                item.mode = status.st_mode & 07777;
                item.sha256 = *digest;
            }
            seal.items.emplace(path, std::move(item));
            return true;
        });
    // `problem` is empty when the walk stopped by itself and not in the callback, hence the
    // general message.
    if (!walked)
        fail(problem.empty() ? "в папке есть что-то кроме Contents с файлами, папками и ссылками" : problem);
    std::string text;
    try {
        text = seal.encode();
    } catch (const std::exception& e) { // a name that is not UTF-8
        fail(e.what());
    }

    std::optional<std::string> signature;
    if (options.signer) {
        Bio certificateText = memory(options.signer->certificatePEM);
        Cert certificate(PEM_read_bio_X509(certificateText.get(), nullptr, nullptr, nullptr));
        Bio keyText = memory(options.signer->privateKeyPEM);
        Key key(PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr));
        // Also makes sure that the key belongs to the certificate, before a signature is made with
        // a mismatched pair.
        if (!certificate || !key || X509_check_private_key(certificate.get(), key.get()) != 1)
            fail("ключ или сертификат подписи не подходит: " + openSslError());
        const Certs chain = readCertificates(options.signer->chainPEM);
        Bio content = memory(text);
        // CMS_BINARY keeps line endings as they are and CMS_DETACHED leaves the seal out of the
        // signature; load() verifies with the same two flags.
        Cms cms(
            CMS_sign(certificate.get(), key.get(), chain.get(), content.get(), CMS_BINARY | CMS_DETACHED));
        Bio out(BIO_new(BIO_s_mem()));
        if (!cms || i2d_CMS_bio(out.get(), cms.get()) != 1)
            fail(openSslError());
        // `data` points into the BIO's own memory, so it is copied before `out` goes.
        char* data = nullptr;
        const long length = BIO_get_mem_data(out.get(), &data);
        signature.emplace(data, static_cast<std::size_t>(length));
    }

    const fs::path folder = bundle / BundleSeal::folder;
    fs::create_directories(folder);
    // The old signature goes first, then the seal is replaced, then the new signature is written.
    // If this stops halfway, a signed seal is left without its file and load() refuses it. For ad
    // hoc the removal is needed in itself, since a leftover signature would contradict the flag.
    fs::remove(folder / BundleSeal::signatureName);
    atomicReplace(folder / BundleSeal::sealName, text, 0644);
    if (signature)
        atomicReplace(folder / BundleSeal::signatureName, *signature, 0644);
}

} // namespace velnor
