#pragma once
// Certificates made at test time for the relay stand-in: a test CA that the process trusts (through
// SSL_CERT_FILE), server certificates it signs, and a second CA that nothing trusts.
// Any thread may call every function; the certificates are made once per process.
#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <string>

namespace test_support {

// A certificate and its private key, both PEM.
struct PemIdentity {
  std::string certificate;
  std::string private_key;
};

enum class ServerCertificate {
  Trusted,   // signed by the test CA for "localhost" and 127.0.0.1
  WrongHost, // signed by the test CA for "wrong.example" only
  Untrusted, // for "localhost" and 127.0.0.1, signed by a CA that nobody trusts
};

const PemIdentity& server_identity(ServerCertificate kind);

// Gives a server's TLS context the certificate and key of `kind`.
void use_server_identity(boost::asio::ssl::context& tls, ServerCertificate kind);

// The test CA's certificate, PEM.
const std::string& test_ca_pem();

// Writes the test CA to a file in the temporary folder and points SSL_CERT_FILE at it, so that
// every TLS client context made afterwards in this process trusts it. Returns
// the file's path, e.g. for NODE_EXTRA_CA_CERTS. Call it before making client contexts.
const std::filesystem::path& install_test_ca();

} // namespace test_support
