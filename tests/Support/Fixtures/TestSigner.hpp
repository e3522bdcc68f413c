#pragma once

// A signing identity made at test time (never committed): an EC key and its certificate, as PEM texts,
// with the certificate's DER bytes. Certificates are self-signed, or issued by an authority made the
// same way.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velnor::testing {

struct TestSigner {
    std::string certificatePEM;
    std::string privateKeyPEM;
    std::vector<std::uint8_t> certificateDER;

    // A self-signed leaf.
    static TestSigner make(const std::string& commonName);
    // A self-signed root authority that can issue leaves.
    static TestSigner authority(const std::string& commonName);
    // A leaf this authority issues, naming an organisational unit when given.
    TestSigner issue(const std::string& commonName,
                     const std::optional<std::string>& organizationalUnit = {}) const;

    // Lowercase SHA-1 of the certificate's DER bytes.
    std::string sha1() const;
};

} // namespace velnor::testing
