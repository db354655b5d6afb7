// Certificates made at test time (never a key kept in the tree): a test CA
// and server certificates it signs, as PEM texts, for the TLS tests of the
// lobby. Keys are P-256; certificates hold for a day.
#pragma once

#include <string>

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate authority named cn.
TestCert MakeTestCa(const std::string &cn);
// A server certificate for host (an IP address or a DNS name, put in the
// subject alternative names) signed by ca.
TestCert MakeTestServerCert(const TestCert &ca, const std::string &host);
// Writes text to path; false on failure.
bool WriteTextFile(const std::string &path, const std::string &text);
