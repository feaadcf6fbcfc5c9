#include "shell/image_proxy_scheme.hpp"

#include <memory>

namespace velmo::shell {

framework::SchemeResponse scheme_response_of(image_proxy::ImageAnswer answer) {
  framework::SchemeResponse response;
  response.status = answer.status;
  // WebKit takes the MIME type from here; a bodiless answer needs one as well.
  response.content_type = "text/plain";
  for (const auto& [name, value] : answer.headers)
    if (name == "content-type") response.content_type = value;
  response.headers = std::move(answer.headers);
  response.body = std::move(answer.body);
  return response;
}

void serve_image_proxy_scheme(image_proxy::ImageProxy& images, const framework::SchemeRequest& request,
                              framework::SchemeResponder responder) {
  // The responder moves; the proxy's callback must be copyable.
  auto held = std::make_shared<framework::SchemeResponder>(std::move(responder));
  image_proxy::serve_image_request(
      images, request.web_view_label, request.method, request.uri,
      [held](image_proxy::ImageAnswer answer) { held->respond(scheme_response_of(std::move(answer))); });
}

}  // namespace velmo::shell
