// Certificates made in memory for TLS tests: a CA, a server certificate it signed for 127.0.0.1, one it
// signed for another address, and a self-signed one nobody trusts. EC P-256, valid for a day.
#pragma once

#include <string>

namespace ttstest {

struct TestPKI {
  std::string caCertPem;
  std::string serverCertPem;  // signed by the CA, subjectAltName IP:127.0.0.1
  std::string serverKeyPem;
  std::string otherHostCertPem;  // signed by the CA, subjectAltName IP:127.0.0.2
  std::string otherHostKeyPem;
  std::string selfSignedCertPem;  // subjectAltName IP:127.0.0.1, its own issuer
  std::string selfSignedKeyPem;
};

// Empty strings on failure (the test then fails on the TLS setup).
TestPKI MakeTestPKI();

}  // namespace ttstest
