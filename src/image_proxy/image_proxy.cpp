#include "image_proxy/image_proxy.hpp"

#include "base/verify.hpp"
#include "config/main_label.hpp"
#include "url/percent_encoding.hpp"

namespace velmo::image_proxy {

std::variant<url::Url, int> image_url_of_request(std::string_view web_view_label, std::string_view method,
                                                 std::string_view uri) {
  if (web_view_label != config::kMainLabel || method != "GET") return 403;
  auto request = url::parse(uri);
  if (!request.ok()) return 400;
  auto path = request.value().pathname();
  while (path.starts_with('/')) path.remove_prefix(1);
  const auto decoded = url::percent_decode(path);
  std::string checked;
  url::append_utf8_replacing_invalid(checked, decoded);
  if (checked != decoded) return 400;  // not UTF-8
  auto image = url::parse(decoded);
  if (!image.ok() || !is_allowed_image_url(image.value())) return 400;
  return image.release_value();
}

ImageClient& ImageProxy::client() {
  std::call_once(m_once, [this] {
    m_client = m_build();
    if (!m_client) fatal("the image proxy client builds");
  });
  return *m_client;
}

asio::awaitable<void> fetch_remote_image(ImageProxy& images, url::Url url, ImageResponder respond,
                                         std::shared_ptr<CancelSignal> cancel) {
  ImageAnswer answer = image_error_response(502);
  try {
    answer = co_await images.client().fetch(std::move(url), std::move(cancel));
  } catch (...) {
    // Out of memory on the way: the frame gets no image rather than a stopped program.
  }
  respond(std::move(answer));
}

void serve_image_request(ImageProxy& images, std::string_view web_view_label, std::string_view method,
                         std::string_view uri, ImageResponder respond, std::shared_ptr<CancelSignal> cancel) {
  auto checked = image_url_of_request(web_view_label, method, uri);
  if (const auto* status = std::get_if<int>(&checked)) {
    respond(image_error_response(*status));
    return;
  }
  images.runtime().spawn(
      fetch_remote_image(images, std::move(std::get<url::Url>(checked)), std::move(respond), std::move(cancel)));
}

}  // namespace velmo::image_proxy
