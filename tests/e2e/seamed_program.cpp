// The program as tests of the whole program start it against the fake service: the product's
// entry point, but with the API client's test seams taken from the environment this test binary
// is started with. The product's own entry point reads no such setting.
#include <cstdlib>

#include "shell/app.hpp"

int main() {
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  velmo::shell::TestSeams seams;
  if (const char* ca_file = std::getenv("VELMO_TEST_API_CA_FILE")) seams.api_ca_file = ca_file;
  if (const char* connect_to = std::getenv("VELMO_TEST_API_CONNECT_TO")) seams.api_connect_to.emplace_back(connect_to);
  velmo::shell::run(std::move(seams));
}
