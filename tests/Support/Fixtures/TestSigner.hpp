#pragma once

// A signing identity made at test time (never committed): an EC key and a self-signed certificate,
// as PEM texts, with the certificate's DER bytes.

#include <cstdint>
#include <string>
#include <vector>

namespace velnor::testing {

struct TestSigner {
    std::string certificatePEM;
    std::string privateKeyPEM;
    std::vector<std::uint8_t> certificateDER;

    static TestSigner make(const std::string& commonName);
};

} // namespace velnor::testing
