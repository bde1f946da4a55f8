// A throw-away self-signed certificate for TLS servers in tests.
#pragma once

#include <string>

namespace fl::test {

// Writes a P-256 key and a self-signed certificate for 127.0.0.1 and
// localhost (valid one hour) as PEM files; false when OpenSSL failed.
bool MakeSelfSignedCert(const std::string& certPath, const std::string& keyPath);

}  // namespace fl::test
