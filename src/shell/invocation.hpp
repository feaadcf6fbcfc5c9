#pragma once

#include <memory>
#include <string>

#include "base/json.hpp"

namespace velmo::shell {

// Answers one command call. Either method may be called from any thread, once in all.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json_text) = 0;  // the result, as compact JSON text
  virtual void reject(Json error) = 0;              // the error; always a JSON string here
};

// One command call, owned by the dispatcher once handed over.
struct Invocation {
  std::string name;
  Json payload;  // its members are the arguments by key
  std::shared_ptr<Responder> responder;
};

}  // namespace velmo::shell
