#include "shell/mail_frame_scheme.hpp"

namespace velmo::shell {

framework::SchemeResponse scheme_response_of(mail_frame::FrameAnswer answer) {
  framework::SchemeResponse response;
  response.status = answer.status;
  // WebKit takes the MIME type from here, not from the header list. A bodiless answer needs one
  // too: without it WebKit will not show the empty document, and the frame never finishes loading.
  response.content_type = "text/plain";
  for (const auto& [name, value] : answer.headers)
    if (name == "Content-Type") response.content_type = value;
  response.headers = std::move(answer.headers);
  response.body = std::move(answer.body);
  return response;
}

void serve_mail_frame_scheme(mail_frame::MailFrames& frames, const framework::SchemeRequest& request,
                             framework::SchemeResponder responder) {
  responder.respond(
      scheme_response_of(mail_frame::serve_mail_frame(frames, request.web_view_label, request.method, request.uri)));
}

}  // namespace velmo::shell
