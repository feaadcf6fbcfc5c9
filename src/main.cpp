#include <cstdlib>

#include "shell/app.hpp"

int main() {
  // The view renders in software (hardware acceleration off), so WebKit's DMA-BUF renderer only
  // costs: making the context would load the GL, EGL and Mesa stack (about 110 ms and its memory)
  // for nothing. Set before anything starts WebKit, so the web processes inherit it; a value the
  // user set wins.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  velmo::shell::run();
}
