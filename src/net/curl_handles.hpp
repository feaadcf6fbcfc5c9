#pragma once

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <span>

#include "base/secret.hpp"

namespace velmo::net {

struct CurlEasyCleanup {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct CurlMultiCleanup {
  void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
// Header lines may hold credentials: each is zeroed before curl frees it.
struct CurlSlistFree {
  void operator()(curl_slist* list) const noexcept {
    for (curl_slist* node = list; node != nullptr; node = node->next)
      if (node->data != nullptr) wipe(std::span<char>(node->data, std::strlen(node->data)));
    curl_slist_free_all(list);
  }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;
using CurlList = std::unique_ptr<curl_slist, CurlSlistFree>;

// Appends `line` (copied by curl). False when out of memory; `list` then still owns its old nodes.
inline bool append_line(CurlList& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) return false;
  (void)list.release();  // the old nodes now belong to `grown`
  list.reset(grown);
  return true;
}

}  // namespace velmo::net
