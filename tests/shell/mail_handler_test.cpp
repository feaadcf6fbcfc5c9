// The default-mail-handler commands against a private set of XDG folders: GIO reads them at its
// first use, so the folders are set before anything touches it.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/dispatcher.hpp"
#include "support/fake_app.hpp"
#include "support/private_home.hpp"
#include "support/temp_dir.hpp"

namespace {

using velmo::Json;

// Keeps the outcome of a command as one string, prefixed with ok: or err:, so that a test compares
// success and failure alike.
class Answer : public velmo::shell::Responder {
 public:
  void resolve(std::string text) override { value = "ok:" + text; }
  // Expects the error to be a JSON string; get throws for any other type.
  void reject(Json error) override { value = "err:" + error.get<std::string>(); }
  std::string value;
};

TEST(MailHandler, TheRequestMakesOurDesktopEntryTheDefault) {
  velmo::testing::TempDir temp;
  velmo::testing::use_private_home(temp.path());
  std::filesystem::create_directories(temp / "data/applications");
  // No system folders either: only the entries written here exist.
  ::setenv("XDG_DATA_DIRS", (temp / "none").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (temp / "none").c_str(), 1);

  // The file name is the app_id set below plus .desktop. Both entries claim mailto, so
  // mimeapps.list decides between them, and it starts out naming the other program.
  std::ofstream(temp / "data/applications/io.velmomail.desktop.app.desktop")
      << "[Desktop Entry]\nType=Application\nName=Velmo Mail\nExec=true %u\n"
         "MimeType=x-scheme-handler/mailto;x-scheme-handler/velmomail;\n";
  std::ofstream(temp / "data/applications/other-mail.desktop")
      << "[Desktop Entry]\nType=Application\nName=Other\nExec=true %u\nMimeType=x-scheme-handler/mailto;\n";
  std::ofstream(temp / "config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/mailto=other-mail.desktop\n";

  velmo::framework::StateRegistry states;
  velmo::testing::FakeApp app;
  velmo::runtime::Runtime runtime(1, 1);
  velmo::config::Context context;
  context.app_id = "io.velmomail.desktop.app";
  velmo::platform::Folders folders;
  velmo::shell::CommandEnv env{states, app, runtime, context, folders};
  auto call = [&](const char* name) {
    auto answer = std::make_shared<Answer>();
    // The answer is read as soon as invoke_handler returns, so a command called this way has to
    // respond before that.
    EXPECT_TRUE(velmo::shell::invoke_handler({name, Json::object(), answer}, env));
    return answer->value;
  };

  EXPECT_EQ(call("mail_handler_status"), R"(ok:{"isDefault":false})");
  EXPECT_EQ(call("mail_handler_request"), "ok:null");
  // Asking again proves that the request changed the stored default, since its own reply of null
  // says nothing about that.
  EXPECT_EQ(call("mail_handler_status"), R"(ok:{"isDefault":true})");
}

}  // namespace
