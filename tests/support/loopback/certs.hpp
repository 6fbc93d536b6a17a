#pragma once
// Test certificates made at start: a CA, and server certificates signed by it for 127.0.0.1 and
// localhost (good), for another name only (wrong name), and one that has expired.
#include <string>

namespace nuvro::test_support {

struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};

struct TestCerts {
  std::string ca_pem;
  CertPair good;
  CertPair wrong_name;
  CertPair expired;
};

// Made once per process.
const TestCerts& test_certs();

}  // namespace nuvro::test_support
