#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>

#include "base/cancel.hpp"
#include "image_proxy/image_client.hpp"
#include "runtime/runtime.hpp"
#include "url/url.hpp"

namespace velmo::image_proxy {

// The image URL a request of the image scheme names: its path without the leading "/"s,
// percent-decoded, as an absolute URL the proxy may fetch. Otherwise the status to answer at
// once: 403 for a view other than "main" or a method other than GET, 400 for anything else.
std::variant<url::Url, int> image_url_of_request(std::string_view web_view_label, std::string_view method,
                                                 std::string_view uri);

// The image proxy behind the image scheme: the image client, built on the first image request and
// kept.
class ImageProxy {
 public:
  using BuildClient = std::function<std::unique_ptr<ImageClient>()>;
  ImageProxy(runtime::Runtime& runtime, BuildClient build) : m_runtime(runtime), m_build(std::move(build)) {}

  runtime::Runtime& runtime() { return m_runtime; }
  ImageClient& client();  // builds it once; the program stops when that fails

 private:
  runtime::Runtime& m_runtime;
  BuildClient m_build;
  std::once_flag m_once;
  std::unique_ptr<ImageClient> m_client;
};

using ImageResponder = std::function<void(ImageAnswer)>;

// Fetches `url` and answers through `respond`, exactly once, whatever happens.
asio::awaitable<void> fetch_remote_image(ImageProxy& images, url::Url url, ImageResponder respond,
                                         std::shared_ptr<CancelSignal> cancel);

// The handler of the image scheme: answers a refused request at once, else starts the fetch as a
// task on the runtime and returns; the task answers. `cancel` withdraws a request still queued or
// stops its fetch; it then answers 502.
void serve_image_request(ImageProxy& images, std::string_view web_view_label, std::string_view method,
                         std::string_view uri, ImageResponder respond, std::shared_ptr<CancelSignal> cancel = nullptr);

}  // namespace velmo::image_proxy
