#pragma once

#include "framework/scheme.hpp"
#include "image_proxy/mail_images.hpp"

namespace velmo::shell {

// The image proxy's answer as the framework sends it. The body is moved, never copied.
framework::SchemeResponse scheme_response_of(image_proxy::ImageAnswer answer);

// The handler of the "mailimg" scheme: a refused request is answered at once, an image later
// from the runtime.
void serve_mail_image_scheme(image_proxy::MailImages& images, const framework::SchemeRequest& request,
                             framework::SchemeResponder responder);

}  // namespace velmo::shell
