#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace velmo::mail_frame {

struct MailDocument {
  std::uint64_t id = 0;
  std::string document;
};

// Mail documents offered to the interface's sandboxed frames. One lock guards both fields.
struct MailFrames {
  std::mutex mutex;
  std::deque<MailDocument> documents;  // oldest first, at most 16
  std::uint64_t last_id = 0;
};

}  // namespace velmo::mail_frame
