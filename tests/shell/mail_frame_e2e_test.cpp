// A mail document in a frame of the real web view, under the page's built-in policy and the
// frame's own: the embedded image and an image through the image proxy show, while a direct
// remote image and a script are blocked.
#include <arpa/inet.h>
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../framework/fake_assets.hpp"
#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "framework/application.hpp"
#include "image_proxy/image_proxy.hpp"
#include "mail_frame/mail_frames.hpp"
#include "net/engine.hpp"
#include "shell/image_proxy_scheme.hpp"
#include "shell/mail_frame_scheme.hpp"
#include "support/fake_service.hpp"
#include "support/web_view_test.hpp"
#include "window/main_window.hpp"

namespace {

namespace fw = velmo::framework;

// A 1×1 pure green PNG, drawn 300×200.
constexpr const char* kGreenPng =
    "data:image/"
    "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGNg+M8AAAICAQB7CYF4AAAAAElFTkSuQmCC";

// A 1×1 pure blue PNG, served by a loopback image host through the image proxy.
constexpr const char* kBluePngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGNgYPgPAAEDAQAIicLsAAAAAElFTkSuQmCC";

// Nearly all of the 300×200 image; its edges may blend.
constexpr long kGreenArea = 300 * 200 * 9 / 10;
// That makes 24,300 pixels for blue against 54,000 for green. The two image heights add up to 290
// of the frame's 300, so a snapshot of the visible region can hold both in full.
constexpr long kBlueArea = 300 * 90 * 9 / 10;  // drawn 300×90 below it, inside the 400×300 frame

// The id 1 in the frame's address must be the one that open_mail_frame hands out, which the test
// asserts before the page loads.
constexpr const char* kPage = R"(<!doctype html><html><head><title>frames</title></head>
<body><iframe src="mailframe://localhost/1" width="400" height="300"></iframe></body></html>)";

// Builds the mail with one element per rule under test: an embedded image, a proxied image, a
// direct remote image and a script. The white background matters, as it counts as none of the
// three colours in count_pixels.
std::string mail_document(int remote_port) {
  std::string html = R"html(<!doctype html><html><body style="margin:0;background:rgb(255,255,255)">)html";
  html +=
      R"html(<img src=")html" + std::string(kGreenPng) + R"html(" width="300" height="200" style="display:block">)html";
  html +=
      R"html(<img src="mailimg://localhost/https%3A%2F%2Fimages.test%2Fblue.png" width="300" height="90" style="display:block">)html";
  // The port belongs to Listener, which speaks no TLS. That is enough, because an attempt to
  // connect is already counted, whether or not a handshake could follow.
  html += R"html(<img src="https://127.0.0.1:)html" + std::to_string(remote_port) + R"html(/remote.png">)html";
  // Should the script run, the area around the images turns from white to pure red, and the red
  // count rises above zero.
  html += R"html(<script>document.body.style.background = "rgb(255,0,0)";</script></body></html>)html";
  return html;
}

// A loopback listener that only counts who tried to connect.
struct Listener {
  velmo::Fd fd;
  int port = 0;
  // Binds to port 0, so that the kernel picks a free port, and reads the choice back with
  // getsockname. If any step fails, port stays 0, which the test asserts against before it goes
  // on.
  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd.get(), 8) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port = ntohs(address.sin_port);
  }
  // Empties the queue of pending connections and returns how many there were, so a second call
  // counts only newer ones. The kernel completes connections up to the backlog without an accept,
  // so those made while the web view ran are still waiting here.
  int connections() const {
    int count = 0;
    while (true) {
      // The socket is non-blocking, so an empty queue gives -1 and ends the loop instead of
      // waiting for a peer.
      const int peer = ::accept(fd.get(), nullptr, nullptr);
      if (peer < 0) return count;
      ::close(peer);
      ++count;
    }
  }
};

struct Pixels {
  long green = 0;
  long red = 0;
  long blue = 0;
};

// Paints the snapshot onto a surface of a known format first, so that the loop can rely on one
// pixel layout. The caller keeps ownership of the snapshot; the copy is destroyed here.
Pixels count_pixels(cairo_surface_t* snapshot) {
  const int width = cairo_image_surface_get_width(snapshot);
  const int height = cairo_image_surface_get_height(snapshot);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, snapshot, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Cairo requires a flush before the pixel memory is read directly, as drawing may still be
  // pending.
  cairo_surface_flush(image);
  Pixels pixels;
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // RGB24 keeps a pixel in 32 bits of native byte order, with red in bits 16 to 23 and the top
      // byte unused. For example, 0x0000ff00 gives r 0, g 255, b 0 and counts as green. Rows are
      // stepped by stride, which may be larger than width * 4.
      const auto pixel = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
      const int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
      if (g > 200 && r < 60 && b < 60) ++pixels.green;
      if (r > 200 && g < 60 && b < 60) ++pixels.red;
      if (b > 200 && r < 60 && g < 60) ++pixels.blue;
    }
  }
  cairo_surface_destroy(image);
  return pixels;
}

// State shared by the page-load handler, the snapshot callbacks, the timeout and the final
// expectations. The callbacks hold plain pointers to it, so it must outlive the run of the main
// loop.
struct Watch {
  fw::Application* app = nullptr;
  bool page_finished = false;
  int frame_requests = 0;
  // Counts the snapshots in which green and blue have both reached their areas, not green alone.
  int snapshots_after_green = 0;
  Pixels last;
  bool timed_out = false;
};

void take_snapshot(Watch& run);

// Fires once per timer. The snapshot callback arms a new one if it needs another look, so the 250
// ms run from the end of one snapshot, not from its start.
gboolean snapshot_later(gpointer data) {
  take_snapshot(*static_cast<Watch*>(data));
  return G_SOURCE_REMOVE;
}

// Snapshots until the image shows, then twice more, so that a blocked load had time to happen.
void take_snapshot(Watch& run) {
  // The call returns at once and the result arrives on the main loop. The lambda captures nothing,
  // as it must convert to a C callback; the Watch travels as user data.
  webkit_web_view_get_snapshot(
      run.app->window("main")->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto& run = *static_cast<Watch*>(data);
        // A failed snapshot gives null and leaves the last counts as they were. A surface that is
        // returned belongs to this callback, which destroys it after counting.
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (surface != nullptr) {
          run.last = count_pixels(surface);
          cairo_surface_destroy(surface);
        }
        // The increment stands last in the condition, so it happens only once both areas are
        // reached. The first such snapshot makes it 1, and the third ends the run about half a
        // second later.
        if (run.last.green >= kGreenArea && run.last.blue >= kBlueArea && ++run.snapshots_after_green >= 3)
          return run.app->exit(0);
        g_timeout_add(250, snapshot_later, &run);
      },
      &run);
}

using MailFrameE2E = velmo::testing::WebViewTest;

TEST_F(MailFrameE2E, AFramedDocumentShowsItsEmbeddedImageButLoadsNoRemoteImageAndRunsNoScript) {
  Listener remote;
  ASSERT_NE(remote.port, 0);
  // The image host: a loopback fake that the image client's resolver and address rule allow.
  velmo::testing::FakeService images_host(velmo::testing::FakeServiceOptions{{"images.test"}});
  velmo::testing::Answer blue;
  blue.headers = {{"Content-Type", "image/png"}};
  blue.body = *velmo::base64_decode(kBluePngBase64);
  images_host.script("/blue.png", blue);
  velmo::runtime::Runtime runtime(1, 1);
  velmo::net::Engine engine(runtime.io());
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  // The factory and the options inside it capture the engine, the loopback address and the fake
  // host by reference. Those are declared earlier and so are destroyed after the proxy.
  velmo::image_proxy::ImageProxy images(runtime, [&] {
    velmo::image_proxy::ImageClientOptions options;
    // Every host name resolves to the fake's port on loopback, so images.test needs no DNS.
    options.resolve = [&](const std::string&, std::uint16_t) {
      return velmo::Result<velmo::image_proxy::Endpoints>(
          velmo::image_proxy::Endpoints{{loopback, images_host.port()}});
    };
    options.allow_address = [&](const boost::asio::ip::address& address) { return address == loopback; };
    options.ca_file = images_host.ca_file();
    return std::make_unique<velmo::image_proxy::ImageClient>(engine, runtime.blocking_pool(), options);
  });

  velmo::mail_frame::MailFrames frames;
  // The value 1 is what ties this document to the address written in kPage.
  ASSERT_EQ(velmo::mail_frame::open_mail_frame(frames, mail_document(remote.port)).value(), 1u);

  fw::testing::FakeAssets assets;
  assets.add("/index.html", "text/html", kPage);
  velmo::config::Context context;
  context.app_id = "io.velmomail.frames.e2e";
  context.assets = &assets;
  context.csp = velmo::config::generated_context().csp;  // the page's built-in policy

  Watch run;
  auto built =
      fw::AppBuilder()
          .register_scheme("mailframe",
                           [&](const fw::SchemeRequest& request, fw::SchemeResponder responder) {
                             ++run.frame_requests;
                             velmo::shell::serve_mail_frame_scheme(frames, request, std::move(responder));
                           })
          .register_scheme("mailimg",
                           [&](const fw::SchemeRequest& request, fw::SchemeResponder responder) {
                             velmo::shell::serve_image_proxy_scheme(images, request, std::move(responder));
                           })
          .on_page_load([&](fw::Window& window, const fw::PageLoadEvent& event) {
            // Other windows and earlier load stages are ignored; the chain of snapshots starts
            // only when the main page has finished.
            if (window.label() != "main" || event.kind != fw::PageLoadEvent::Kind::Finished) return;
            run.page_finished = true;
            take_snapshot(run);
          })
          .setup([&](fw::Application& app) -> velmo::Result<void> {
            velmo::config::WindowConfig config;
            config.label = "main";
            config.title = "frames";
            config.url = "index.html";
            // The window leaves room for the 400×300 frame and the page's margins, since snapshots
            // cover the visible region only.
            config.width = 640;
            config.height = 480;
            config.visible = true;
            fw::WebViewHooks hooks;
            hooks.navigation = [](std::string_view uri) { return velmo::window::is_internal_uri(uri, fw::kAppScheme); };
            auto window = app.create_window(config, std::move(hooks));
            if (!window.ok()) return window.release_error();
            return {};
          })
          .build(std::move(context));
  ASSERT_TRUE(built.ok()) << built.error().message;
  auto app = built.release_value();
  // Must be set before run(), because the snapshot callbacks and the timeout reach the application
  // through this pointer.
  run.app = app.get();
  // Ends the run if the colours never show. The exit code 1 fails the check on run(), and
  // timed_out tells why.
  g_timeout_add_seconds(
      30,
      [](gpointer data) -> gboolean {
        auto& run = *static_cast<Watch*>(data);
        run.timed_out = true;
        run.app->exit(1);
        return G_SOURCE_REMOVE;
      },
      &run);

  EXPECT_EQ(app->run(), 0);
  EXPECT_FALSE(run.timed_out);
  EXPECT_TRUE(run.page_finished);
  EXPECT_GE(run.frame_requests, 1);
  EXPECT_GE(run.last.green, kGreenArea);  // the embedded image, at full size
  EXPECT_GE(run.last.blue, kBlueArea);    // the proxied image likewise
  // Exactly one request: the proxied image was fetched from its host, and only once.
  EXPECT_EQ(images_host.received().size(), 1u);
  EXPECT_EQ(run.last.red, 0);          // the script did not run
  EXPECT_EQ(remote.connections(), 0);  // nor was the remote image fetched
}

}  // namespace
