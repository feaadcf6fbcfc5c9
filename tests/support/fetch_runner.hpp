#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "net/client.hpp"
#include "url/url.hpp"

namespace velmo::testing {

// A test's own URL, parsed; one that does not parse throws.
inline url::Url url_of(std::string_view text) {
  return url::parse(text).release_value();
}

// Runs one fetch to its end on an io_context of the calling thread.
inline net::FetchResult run_fetch(net::Client& client, net::Request request,
                                  std::shared_ptr<CancelSignal> cancel = nullptr) {
  boost::asio::io_context io;
  std::optional<net::FetchResult> outcome;
  boost::asio::co_spawn(io, client.fetch(std::move(request), std::move(cancel)),
                        [&](std::exception_ptr error, net::FetchResult result) {
                          if (error) std::rethrow_exception(error);
                          outcome.emplace(std::move(result));
                        });
  io.run();
  return std::move(*outcome);
}

}  // namespace velmo::testing
