// The attachment commands: the page hands over a mail's attachment as base64 and it is written to
// the disk, to be opened by the system or kept in the Downloads folder. Both block on the disk and
// run on the pool.
#include "attachments/attachment_files.hpp"
#include "attachments/file_name.hpp"
#include "shell/command.hpp"

namespace velmo::shell {
namespace {

struct Attachment {
  std::string name;
  std::string content;  // base64, up to tens of megabytes: moved out of the payload, never copied
};
Result<Attachment> read_attachment(CommandArgs& args) {
  Attachment call;
  call.name = VELMO_TRY(args.text("name"));
  call.content = VELMO_TRY(args.taken_text("content"));
  return call;
}

// The type is judged before the content is looked at: a type the system should not open answers
// "save-only" whatever the content. Opened files live in the folder the set-up clears at every start.
Result<Json> attachment_open(Attachment& call, CommandEnv& env) {
  const std::string safe = attachments::sanitize_file_name(call.name);
  if (!attachments::opens_directly(safe)) return Error{"save-only"};
  if (!env.folders.cache) return Error{"unknown path"};
  const auto path = VELMO_TRY(attachments::stage_attachment(call.content, *env.folders.cache / "attachments", safe,
                                                            env.context.service_origin));
  VELMO_TRY(env.app.open_url(attachments::file_uri(path)));
  return Json(nullptr);
}

Result<Json> attachment_save(Attachment& call, CommandEnv& env) {
  if (!env.folders.downloads) return Error{"unknown path"};
  const auto path = VELMO_TRY(
      attachments::save_to_downloads(call.content, *env.folders.downloads, call.name, env.context.service_origin));
  return Json(attachments::path_text(path));
}

}  // namespace

void add_attachment_commands(HandlerTable& table) {
  table.add("attachment_open", &on_pool<read_attachment, attachment_open>);
  table.add("attachment_save", &on_pool<read_attachment, attachment_save>);
}

}  // namespace velmo::shell
