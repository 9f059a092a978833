#pragma once
// The web context the windows' web views share: it serves the embedded page files under a scheme
// of our own. Main thread only.
#include "platform/desktop/context.hpp"
#include "platform/gobject.hpp"

#include <span>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace platform::desktop {

// The address of an embedded file is this followed by its path.
std::string embedded_base();
bool is_embedded_address(std::string_view uri);

class WebContext {
public:
  explicit WebContext(std::span<const EmbeddedFile> files) : files_(files) {}
  WebContext(const WebContext&) = delete;
  WebContext& operator=(const WebContext&) = delete;

  // Made on first use, so that an application whose windows stay hidden sets up no WebKit.
  WebKitWebContext* get();

private:
  std::span<const EmbeddedFile> files_;
  GObjectPtr<WebKitWebContext> context_;
};

} // namespace platform::desktop
