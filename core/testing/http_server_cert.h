#pragma once

// The self-signed certificate of the HTTPS test server.

#include <string>

namespace qb::testing {

struct TlsIdentity {
  std::string certificate_pem;  // for 127.0.0.1 and localhost, valid for a day around now
  std::string private_key_pem;
};

// Made with OpenSSL (a P-256 key) on first use and kept for the process.
const TlsIdentity& self_signed_identity();

}  // namespace qb::testing
