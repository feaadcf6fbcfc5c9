#pragma once

#include "framework/scheme.hpp"
#include "image_proxy/image_proxy.hpp"

namespace velmo::shell {

// The image proxy's answer as the framework sends it. The body is moved, never copied.
framework::SchemeResponse scheme_response_of(image_proxy::ImageAnswer answer);

// The handler of the "mailimg" scheme: a refused request is answered at once, an image later
// from the runtime.
void serve_image_proxy_scheme(image_proxy::ImageProxy& images, const framework::SchemeRequest& request,
                              framework::SchemeResponder responder);

}  // namespace velmo::shell
