#pragma once

#include "framework/scheme.hpp"
#include "mail_frame/mail_frames.hpp"

namespace velmo::shell {

// The frame store's answer as the framework sends it. The body is moved, never copied.
framework::SchemeResponse scheme_response_of(mail_frame::FrameAnswer answer);

// The handler of the "mailframe" scheme: answers at once, on the thread it is called on.
void serve_mail_frame_scheme(mail_frame::MailFrames& frames, const framework::SchemeRequest& request,
                             framework::SchemeResponder responder);

}  // namespace velmo::shell
