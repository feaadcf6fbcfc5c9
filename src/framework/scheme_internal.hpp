/*
 * Completes SchemeResponder::Pending here, which keeps WebKit's types out of the public scheme
 * header.
 */
#pragma once

#include <webkit2/webkit2.h>

#include "base/gobject_ptr.hpp"
#include "framework/scheme.hpp"

namespace velmo::framework {

struct SchemeResponder::Pending {
  GObjectPtr<WebKitURISchemeRequest> request;
};

}  // namespace velmo::framework
