#pragma once

// A certificate authority of a test's own and a server certificate it signed for 127.0.0.1 and
// localhost, made fresh with OpenSSL (P-256 keys, valid from a day ago for a day), so that an HTTPS
// test server can be reached with verification on and nothing trusted beyond the test.
//
//   auto certificates = testserver::TestCertificates::create(folder);
//   TestServer server({.tls = TestServer::Options::Tls{certificates.certificate, certificates.privateKey}});
//   CurlHttpTransport transport({.extraTrustedAuthority = certificates.authority});

#include <filesystem>

namespace velnor::testserver {

struct TestCertificates {
    std::filesystem::path authority;   // the authority's certificate (PEM)
    std::filesystem::path certificate; // the server's certificate (PEM)
    std::filesystem::path privateKey;  // the server's key (PEM)

    // Writes the three files (and nothing else) into `folder`, which must exist. Throws velnor::Error
    // when OpenSSL or the files fail.
    static TestCertificates create(const std::filesystem::path& folder);
};

} // namespace velnor::testserver
