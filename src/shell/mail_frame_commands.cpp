// The mail frames' commands: a message's document is handed to a frame of its own, and taken back.
#include "mail_frame/mail_frames.hpp"
#include "shell/command.hpp"

namespace velmo::shell {
namespace {

struct MailFrameOpen {
  std::string document;
};
Result<MailFrameOpen> read_mail_frame_open(CommandArgs& args) {
  MailFrameOpen call;
  call.document = VELMO_TRY(args.text("document"));
  return call;
}

// The id goes back as a string: the page's numbers cannot hold every 64-bit id.
Result<OrderedJson> mail_frame_open(MailFrameOpen& call, CommandEnv& env) {
  const auto id = VELMO_TRY(mail_frame::open_mail_frame(env.state<mail_frame::MailFrames>(), std::move(call.document)));
  return OrderedJson(std::to_string(id));
}

struct MailFrameClose {
  std::string id;
};
Result<MailFrameClose> read_mail_frame_close(CommandArgs& args) {
  MailFrameClose call;
  call.id = VELMO_TRY(args.text("id"));
  return call;
}

Result<OrderedJson> mail_frame_close(MailFrameClose& call, CommandEnv& env) {
  mail_frame::close_mail_frame(env.state<mail_frame::MailFrames>(), call.id);
  return OrderedJson(nullptr);
}

}  // namespace

void add_mail_frame_commands(HandlerTable& table) {
  table.add("mail_frame_open", &on_main_thread<read_mail_frame_open, mail_frame_open>);
  table.add("mail_frame_close", &on_main_thread<read_mail_frame_close, mail_frame_close>);
}

}  // namespace velmo::shell
