#include "platform/net/tls.hpp"

namespace platform::net {

ssl::context make_client_context() {
  ssl::context context(ssl::context::tls_client);
  context.set_default_verify_paths();
  context.set_verify_mode(ssl::verify_peer);
  return context;
}

} // namespace platform::net
