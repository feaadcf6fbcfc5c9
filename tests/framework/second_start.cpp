// A later start of the e2e test's application: `second_start <app id> <args…>`. Exits 0 once the
// running instance has taken its arguments; 3 when it found none running, 4 when it failed.
#include <cstdio>

#include "framework/application.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 4;
  velmo::config::Context context;
  context.app_id = argv[1];
  auto app = velmo::framework::AppBuilder()
                 .single_instance([](std::vector<std::string>, std::string) {})
                 .build(std::move(context));
  if (!app.ok()) {
    std::fprintf(stderr, "second start: %s\n", app.error().message.c_str());
    return 4;
  }
  return 3;
}
