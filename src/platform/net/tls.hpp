#pragma once
// TLS client setup shared by the relay connection and the registration request: the server's
// certificate is verified against the system's trusted certificates (OpenSSL's default paths,
// which honour SSL_CERT_FILE) and its host name is checked; SNI is sent.
#include <boost/asio/ssl.hpp>
#include <string>

namespace platform::net {

namespace ssl = boost::asio::ssl;

ssl::context make_client_context();

// Sets SNI and host-name verification on a stream before its handshake. Returns false when the
// host name cannot be set.
template <class Stream> bool prepare_client_stream(Stream& stream, const std::string& host) {
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    return false;
  stream.set_verify_callback(ssl::host_name_verification(host));
  return true;
}

} // namespace platform::net
