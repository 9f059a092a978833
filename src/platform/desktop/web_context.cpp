#include "platform/desktop/web_context.hpp"

#include "platform/desktop/embedded.hpp"

#include <webkit2/webkit2.h>

namespace platform::desktop {
namespace {

constexpr const char* scheme = "corvane";

void serve(WebKitURISchemeRequest* request, gpointer files_ptr) {
  const auto& files = *static_cast<std::span<const EmbeddedFile>*>(files_ptr);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto file = serve_embedded(files, path ? path : "");
  GObjectPtr<GInputStream> stream;
  gint64 length = 0;
  if (file) {
    GBytes* bytes = g_bytes_new(file->bytes.data(), file->bytes.size());
    stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    length = static_cast<gint64>(file->bytes.size());
  } else {
    stream = adopt(g_memory_input_stream_new());
  }
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), length));
  if (file) {
    webkit_uri_scheme_response_set_content_type(response.get(), file->content_type.c_str());
    // Also as a header, so that the page's own requests see the type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  } else {
    webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

std::string embedded_base() {
  return std::string(scheme) + "://localhost/";
}

bool is_embedded_address(std::string_view uri) {
  return uri.starts_with(embedded_base());
}

WebKitWebContext* WebContext::get() {
  if (context_)
    return context_.get();
  // The page keeps nothing in the browser's storage, so none is set up on disk (which also keeps
  // WebKit's network process smaller).
  context_ = adopt(webkit_web_context_new_ephemeral());
  // The page is one small document shown from memory: no page cache, few resources.
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_.get(), scheme, serve, &files_, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  // A secure origin of its own, so that the page's module script and fetches load from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  return context_.get();
}

} // namespace platform::desktop
