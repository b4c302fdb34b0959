#pragma once

// A throw-away certificate authority and a server certificate signed by it, written as PEM files
// into a directory the test owns, for TLS tests against 127.0.0.1.

#include <string>
#include <vector>

namespace kivo::agent::testing {

struct TestCerts {
  std::string caFile;    // the CA certificate
  std::string certFile;  // the server certificate
  std::string keyFile;   // the server's private key
};

// The server certificate names each entry of altNames ("IP:127.0.0.1", "DNS:localhost").
// Aborts the test process when OpenSSL fails.
TestCerts MakeTestCerts(const std::string& dir,
                        const std::vector<std::string>& altNames = {"IP:127.0.0.1"});

}  // namespace kivo::agent::testing
