#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "url/url.hpp"

namespace velmo::net {

struct Response;

// One HTTP request as the caller wants it sent. Header pairs go out in the given order, a name
// given twice is sent twice; the client adds Host, User-Agent, Content-Length and Accept by
// itself unless a pair names them. No body: nothing is sent after the headers, and no
// Content-Length either. "HEAD" asks for no answer body.
struct Request {
  std::string method;  // sent as given; "GET", "POST", ...
  // What the caller checked is what goes out: curl is given this URL's serialization alone,
  // without its fragment, and sends the path exactly as serialized.
  url::Url url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Entries in the form of ClientOptions::connect_to for this request alone, matched before the
  // client's own: a caller that resolved the host itself pins the connection to its address.
  std::vector<std::string> connect_to{};
  // Asked inside the engine when the final answer's headers are in, before the client's size
  // limit looks at them; the head is the status and the header lines, with no body yet. False
  // ends the transfer there (its connection is dropped) and the answer is that head, body empty.
  // Unset: every body is read.
  std::function<bool(const Response& head)> wants_body{};
};

// The answer, whatever its status: 3xx answers are returned as they are, never followed.
struct Response {
  long status = 0;
  // The header lines of the final answer as the server sent them, without the status line and
  // the line ends, in order, duplicates kept; a folded continuation line is joined to the line
  // before it with one space. Values may hold any byte but CR and LF.
  std::vector<std::string> header_lines;
  std::string body;
};

// Splits "Name: value" into the name and the value without the white space around it. A line
// without a colon gives the whole line as the name and an empty value.
std::pair<std::string_view, std::string_view> split_header_line(std::string_view line);

// Why a fetch produced no response. Each class has one fixed text (`failure_text`).
enum class Failure {
  TimedOut,         // the connect or the total time-out passed
  CouldNotConnect,  // no connection: name lookup, TCP connect or TLS handshake failed
  RequestFailed,    // anything else: an invalid request, a broken answer, a dropped connection
  TooLarge,         // the answer's body was announced or read above the client's limit
  Cancelled,        // the caller's cancel signal fired
};

std::string_view failure_text(Failure failure);  // "timed out", "could not connect", ...

struct FetchError {
  // The default is what Asio's coroutine plumbing makes and never answers.
  Failure failure = Failure::RequestFailed;
  std::string text = "request failed";  // failure_text(failure); no URL, header or body content
};

inline FetchError fetch_error(Failure failure) {
  return FetchError{failure, std::string(failure_text(failure))};
}

// A response or the class of failure.
using FetchResult = Result<Response, FetchError>;

}  // namespace velmo::net
