/*
 * Runs an HTTPS and WebSocket server on a loopback port, with a certificate chain made at
 * construction, so that client code can be tested against known answers. One background thread
 * drives an accept loop and a coroutine per connection. Each request read in full is logged, then
 * becomes a WebSocket echo session or gets an Answer from the path's scripted queue, its
 * registered route or the built-in routes, in that order. The public methods run on the caller's
 * thread and share the log, scripts, routes and tokens with the server thread under one mutex.
 * Scripts and routes must be in place before the request they are meant for arrives.
 */
#include "support/fake_service.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

namespace velmo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so a lost
// client ends a coroutine through a plain check.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// Big enough for the proxy's 64 MiB request bodies with room to go one byte over.
constexpr std::uint64_t kMaxRequestBody = (std::uint64_t{64} << 20) + (1 << 20);

// ---- the test CA and the server certificate, made with libcrypto --------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// libcrypto reports failure through return values; this turns them into exceptions, which leave
// through the FakeService constructor.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake service: ") + what);
}

Pkey make_key() {
  Pkey key(EVP_EC_gen("P-256"));
  require(key != nullptr, "EC key");
  return key;
}

// The key must be set on cert before this is called, because the value "hash" derives the key
// identifier from it. The issuer is consulted for the authority key identifier.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // ctx starts uninitialised; this gives its configuration database pointer a defined null value
  // before the extension code looks at it.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr, "certificate extension");
  // X509_add_ext stores a copy, so ext is freed here whether or not that worked, and before
  // require can throw. The -1 appends it after the existing extensions.
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  require(added == 1, "adding an extension");
}

// Returns an unsigned certificate. The caller adds the extensions first and signs last, because
// the signature covers them. A null issuer makes the certificate name itself as issuer.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, long serial) {
  Cert cert(X509_new());
  require(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past keeps the certificate valid for a clock that runs a little
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  require(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // The subject must be filled in by now, since a self-issued certificate copies its own subject
  // as the issuer.
  require(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get())) == 1, "issuer");
  return cert;
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM of a certificate");
  char* data = nullptr;
  // data points into memory the BIO owns, so the text is copied into the string before bio goes
  // out of scope.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The null cipher leaves the key unencrypted, so it can be loaded without a passphrase.
std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM of a key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Base64 of the SHA-256 of the key's SubjectPublicKeyInfo, as browsers pin keys.
std::string spki_hash_of(EVP_PKEY* key) {
  // With a null pointer i2d_PUBKEY allocates the buffer itself; it is released with OPENSSL_free
  // before the hash result is checked, so a throw does not leak it.
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  require(size > 0, "SubjectPublicKeyInfo");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  const int hashed = EVP_Digest(der, static_cast<std::size_t>(size), digest, &digest_size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  require(hashed == 1, "SHA-256 of the SubjectPublicKeyInfo");
  // A 32-byte digest needs 4 * ((32 + 2) / 3) = 44 characters, plus one for the NUL that
  // EVP_EncodeBlock writes. The resize to the returned length drops that NUL again.
  std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
  base64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(digest_size))));
  return base64;
}

struct Pki {
  std::string ca_pem;
  std::string server_chain_pem;
  std::string server_key_pem;
  std::string server_spki_hash;
};

// Builds a self-signed CA and a server certificate signed with the CA's key. Both keys are new on
// each call, so a client has to be given the CA of the very service it talks to.
Pki make_pki(const std::vector<std::string>& host_names) {
  const Pkey ca_key = make_key();
  const Cert ca = make_cert(ca_key.get(), "Velmo fake service test CA", nullptr, 1);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Needed before the server certificate is built: its "keyid:always" extension copies this
  // identifier from the CA and fails if there is none.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  require(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the CA");

  const Pkey server_key = make_key();
  const Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), 2);
  std::string names = "IP:127.0.0.1,DNS:localhost";
  for (const auto& host : host_names) names += ",DNS:" + host;
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_subject_alt_name, names);
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  require(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "signing the server certificate");

  // In the chain the server's own certificate comes first and its issuer after it, the order TLS
  // expects.
  return Pki{pem_of(ca.get()), pem_of(server.get()) + pem_of(ca.get()), pem_of(server_key.get()),
             spki_hash_of(server_key.get())};
}

// ---- small helpers of the built-in routes -------------------------------------------------------

std::optional<std::uint64_t> number_at(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be a number that fits: "12" gives 12, while "", "12x", "-1" and an
  // overflowing value give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string path_of(std::string_view target) {
  // Without a '?' find returns npos and substr keeps the whole target; "/echo?a=1" becomes
  // "/echo".
  return std::string(target.substr(0, target.find('?')));
}

std::string query_of(std::string_view target) {
  const auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
}

Answer text_answer(int status, std::string body) {
  Answer answer;
  answer.status = status;
  answer.headers = {{"Content-Type", "text/plain"}};
  answer.body = std::move(body);
  return answer;
}

// The variant is the last part of the path. An unknown one gives 404 whatever status was asked
// for.
Answer token_answer(std::string_view variant, int status) {
  static const std::map<std::string_view, std::string_view> bodies = {
      {"refreshToken", R"({"userId":"u1","refreshToken":"rt-secret","accessToken":"at-1"})"},
      {"refresh_token", R"({"refresh_token":"rt-snake","access_token":"at-2"})"},
      {"both", R"({"refresh_token":"rt-b","refreshToken":"rt-a"})"},
      {"nested", R"({"session":{"refreshToken":"rt-nested"},"ok":true})"},
      {"number", R"({"refreshToken":12345,"refresh_token":null})"},
      {"handle", R"({"refreshToken":"rth_00000000000000000000000000000000", "z": 1})"},
      {"empty", R"({"refreshToken":""})"},
      {"array", R"([{"refreshToken":"rt-in-array"}])"},
      {"text", R"(refreshToken=rt-plain)"},
  };
  const auto found = bodies.find(variant);
  if (found == bodies.end()) return text_answer(404, "no such token variant");
  return Answer::json(status, std::string(found->second));
}

// Beast's own field container keeps fields of one name together; this parser records the lines
// as they came.
class RecordingParser : public http::basic_parser<true> {
 public:
  // Keeps a reference, so the Received must outlive the parser; serve declares it first for that
  // reason.
  explicit RecordingParser(Received& into) : m_into(into) {}

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int,
                       beast::error_code&) override {
    m_into.method = std::string(method);
    m_into.target = std::string(target);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    // serve splits these lines again by skipping two characters from the colon, so the separator
    // must stay exactly ": ".
    m_into.header_lines.push_back(std::string(name) + ": " + std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // A chunked request has no length up front; its body simply grows as the chunks come in.
    if (length) m_into.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    m_into.body.append(body.data(), body.size());
    // Returning the full size tells Beast that all of the bytes were consumed.
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    // Only the chunk data is kept, so the logged body looks the same whether or not the client
    // sent it chunked.
    m_into.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Received& m_into;
};

// An upgrade request for another path is answered like an ordinary HTTP request.
bool is_websocket_path(std::string_view path) {
  return path == "/ws/echo" || path == "/api/realtime/accounts";
}

}  // namespace

// The name must be passed in lower case, as only the recorded line is folded. The first matching
// line wins; later duplicates have to be read from header_lines.
std::optional<std::string> Received::header(std::string_view lower_name) const {
  for (const std::string_view line : header_lines) {
    const auto colon = line.find(':');
    // Comparing the colon's position with the name's length rules out names that merely share a
    // prefix: "content-type" fits only a line whose colon is at index 12.
    if (colon != lower_name.size()) continue;
    if (!std::equal(lower_name.begin(), lower_name.end(), line.begin(),
                    [](char lower, char c) { return lower == std::tolower(static_cast<unsigned char>(c)); }))
      continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

Answer Answer::json(int status, std::string body) {
  Answer answer;
  answer.status = status;
  answer.headers = {{"Content-Type", "application/json"}};
  answer.body = std::move(body);
  return answer;
}

// ---- the server ---------------------------------------------------------------------------------

struct FakeService::Impl {
  // Everything the server thread uses is set up before that thread starts in the last step, so the
  // setup itself needs no lock.
  explicit Impl(const FakeServiceOptions& options) : tls(ssl::context::tls_server) {
    pki = make_pki(options.host_names);
    ca_pem = pki.ca_pem;
    server_spki_hash = pki.server_spki_hash;
    ca_file = (folder / "ca.pem").string();
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before a client can be pointed at it.
    std::ofstream(ca_file, std::ios::binary) << ca_pem;
    tls.use_certificate_chain(asio::buffer(pki.server_chain_pem));
    tls.use_private_key(asio::buffer(pki.server_key_pem), ssl::context::pem);

    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system choose a free port, so several services can run side by side. The
    // real number is known only after bind and is read back below.
    acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Spawned before io.run() starts, because run returns at once when there is no work. The
    // pending accept then keeps it going.
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  // The thread must be joined before the members go away, since the coroutines use them. stop()
  // does not interrupt a route handler that is already running; join waits for it.
  ~Impl() {
    io.stop();
    thread.join();
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(as_result);
      // A failed accept ends the loop, but connections already accepted go on.
      if (ec) co_return;
      // Ids start at 1 and are taken before the TLS handshake, so a client that rejects the
      // certificate still counts as a connection.
      const std::uint64_t id = ++connection_count;
      asio::co_spawn(io, serve(std::move(socket), id), asio::detached);
    }
  }

  // Handles one connection: a TLS handshake, then one request after another until an error, a
  // drop, an answer that ends the connection or a WebSocket session.
  asio::awaitable<void> serve(tcp::socket socket, std::uint64_t connection) {
    // The head and the body go out in separate writes; Nagle would hold the second back until
    // the client's delayed acknowledgement, some 40 ms per answer.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::server, as_result);
    if (handshake_ec) co_return;
    // Lives outside the loop because a read may take in bytes of the next request, which the next
    // round must find here.
    beast::flat_buffer buffer;
    while (true) {
      Received received;
      received.connection = connection;
      RecordingParser parser(received);
      parser.header_limit(64 * 1024);
      parser.body_limit(kMaxRequestBody);
      auto [read_ec, read_bytes] = co_await http::async_read(stream, buffer, parser, as_result);
      // Also reached when the client closes between requests. A request cut off halfway is not
      // logged.
      if (read_ec) co_return;
      {
        const std::lock_guard hold(mutex);
        // Logged before the answer goes out, so a client that has its answer can rely on finding
        // the request in received().
        log.push_back(received);
      }

      // A scripted answer for the path takes precedence over the upgrade, which lets a test refuse
      // the WebSocket with a plain HTTP answer.
      if (parser.upgrade() && is_websocket_path(path_of(received.target)) && !has_script(path_of(received.target))) {
        // The parser kept only text, so the request is rebuilt in the form Beast's WebSocket
        // accept takes. insert, unlike set, keeps repeated fields.
        http::request<http::empty_body> request;
        request.method_string(received.method);
        request.target(received.target);
        request.version(11);
        for (const auto& line : received.header_lines) {
          const auto colon = line.find(':');
          request.insert(line.substr(0, colon), line.substr(colon + 2));
        }
        if (!co_await meet_upgrade()) co_return;
        co_await echo_websocket(stream, std::move(request));
        co_return;
      }

      const Answer answer = answer_for(received);
      // Nothing is sent, not even a TLS close_notify; the socket closes when stream is destroyed.
      if (answer.drop) co_return;
      // An explicit content_length may differ from the bytes really sent, so the connection cannot
      // be used for a further request. After "/lying/10/3" the client gets 3 of 10 announced bytes
      // and then the end of the connection.
      const bool keep_alive = parser.keep_alive() && !answer.close && !answer.content_length &&
                              answer.framing != Answer::Framing::UntilClose;
      if (!co_await write_answer(stream, answer)) co_return;
      if (!keep_alive) {
        // Sends close_notify, which for an UntilClose answer marks the end of the body as intended
        // rather than cut off.
        co_await stream.async_shutdown(as_result);
        co_return;
      }
    }
  }

  asio::awaitable<void> echo_websocket(beast::ssl_stream<beast::tcp_stream>& stream,
                                       http::request<http::empty_body> request) {
    // Wraps the caller's stream by reference; serve awaits this coroutine, so the stream outlives
    // ws.
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>&> ws(stream);
    ws.read_message_max(std::size_t{64} << 20);
    auto [accept_ec] = co_await ws.async_accept(request, as_result);
    if (accept_ec) co_return;
    // Control frames are handled inside ws operations, so pongs are counted only while the session
    // is reading or otherwise using ws.
    ws.control_callback([this](beast::websocket::frame_type kind, beast::string_view) {
      if (kind == beast::websocket::frame_type::pong) ++pong_count;
    });
    beast::flat_buffer message;
    while (true) {
      auto [read_ec, bytes] = co_await ws.async_read(message, as_result);
      // This error means a proper close handshake took place. Broken connections end with other
      // errors and are not recorded, nor are closes started by a "fake:" command, which leave the
      // loop without another read.
      if (read_ec == beast::websocket::error::closed) record_close(ws.reason());
      if (read_ec) co_return;
      if (ws.got_text()) {
        const std::string text = beast::buffers_to_string(message.data());
        // Only text messages can be commands; a binary message with the same bytes is echoed.
        if (text.starts_with("fake:")) {
          // async_read appends to the buffer, so a handled message has to be removed or it would
          // become the start of the next one.
          message.consume(message.size());
          if (!co_await websocket_command(ws, stream, text)) co_return;
          continue;
        }
      }
      // The echo keeps the message type, text or binary, that the client used.
      ws.binary(ws.got_binary());
      auto [write_ec, written] = co_await ws.async_write(message.data(), as_result);
      if (write_ec) co_return;
      message.consume(message.size());
    }
  }

  // Takes the mutex itself, so it must not be called with the mutex held. A path whose answers are
  // used up keeps an empty queue, hence the second check.
  bool has_script(const std::string& path) {
    const std::lock_guard hold(mutex);
    const auto found = scripted.find(path);
    return found != scripted.end() && !found->second.empty();
  }

  // False: the upgrade is never answered.
  asio::awaitable<bool> meet_upgrade() {
    // Stays in force when nothing is scripted; otherwise each upgrade uses up one entry.
    Upgrade how = Upgrade::Accept;
    {
      // The scope ends before the waits below. A lock held across co_await would block the one
      // server thread as soon as another coroutine wanted the mutex.
      const std::lock_guard hold(mutex);
      if (!upgrades.empty()) {
        how = upgrades.front();
        upgrades.pop_front();
      }
    }
    if (how == Upgrade::Accept) co_return true;
    if (how == Upgrade::Held) {
      co_await held.async_wait(as_result);  // cancelled by release_held_upgrades
      co_return true;
    }
    asio::steady_timer never(io, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(as_result);  // until the server stops
    co_return false;
  }

  void record_close(const beast::websocket::close_reason& reason) {
    const std::lock_guard hold(mutex);
    websocket_closes.push_back(
        {static_cast<std::uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())});
  }

  // Runs one "fake:" command; false when the connection is over.
  asio::awaitable<bool> websocket_command(beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>&>& ws,
                                          beast::ssl_stream<beast::tcp_stream>& stream, const std::string& text) {
    // Skips "fake:". For "fake:close 1000 bye now" the verb is "close" and the argument "1000 bye
    // now", which gives code 1000 and the reason "bye now".
    const std::string_view command = std::string_view(text).substr(5);
    const auto space = command.find(' ');
    const std::string_view verb = command.substr(0, space);
    const std::string_view argument = space == std::string_view::npos ? "" : command.substr(space + 1);
    if (verb == "close" || verb == "close-empty") {
      beast::websocket::close_reason reason;
      if (verb == "close") {
        const auto blank = argument.find(' ');
        // A missing or unreadable code becomes 0, Beast's value for no code, and the close frame
        // then goes out empty, as with close-empty.
        reason.code = static_cast<std::uint16_t>(number_at(argument.substr(0, blank)).value_or(0));
        if (blank != std::string_view::npos) {
          const auto text = argument.substr(blank + 1);
          reason.reason.assign(text.data(), text.size());
        }
      }
      co_await ws.async_close(reason, as_result);
      co_return false;
    }
    if (verb == "raw-close" || verb == "cut-close") {
      std::string payload;
      // Two hex digits make one byte; a single digit left at the end is ignored.
      for (std::size_t i = 0; i + 1 < argument.size(); i += 2)
        payload.push_back(static_cast<char>(std::stoi(std::string(argument.substr(i, 2)), nullptr, 16)));
      // 0x88 is a final frame with the close opcode, followed by the length: "raw-close 03e8"
      // sends 88 02 03 e8. One length byte covers payloads up to 125 bytes. Going past ws lets a
      // test send payloads Beast would not produce.
      std::string frame = {'\x88', static_cast<char>(payload.size())};
      co_await send(stream, frame + payload);
      if (verb == "cut-close")
        cut(stream);
      else
        co_await finish_raw(stream);
      co_return false;
    }
    if (verb == "raw-reset" || verb == "raw-split" || verb == "raw-fin") {
      // Whole frames written as raw bytes; raw-split sends them one byte at a time. Then TCP is
      // reset (RST), as a crashing server or a middlebox ends a connection; raw-fin closes it
      // instead, without TLS close_notify.
      std::string bytes;
      for (std::size_t i = 0; i + 1 < argument.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(argument.substr(i, 2)), nullptr, 16)));
      if (verb == "raw-split") {
        // Each byte becomes a TLS record of its own, and the pause makes it likely that the client
        // reads it alone, so its frame parser has to resume in mid-frame.
        for (const char byte : bytes) {
          co_await send(stream, std::string(1, byte));
          asio::steady_timer pause(io, std::chrono::milliseconds(2));
          co_await pause.async_wait(as_result);
        }
      } else {
        co_await send(stream, bytes);
      }
      if (verb == "raw-fin") {
        cut(stream);
        co_return false;
      }
      beast::error_code ignored;
      auto& socket = beast::get_lowest_layer(stream).socket();
      // Lingering for zero seconds makes close send RST and discard unsent data instead of ending
      // with a normal FIN; it has to be set before the close.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      co_return false;
    }
    if (verb == "drop") {
      cut(stream);
      co_return false;
    }
    std::string out;
    if (verb == "ping") {
      // "pinged" tells the client only that the ping was sent. Its pong is counted later, when the
      // echo loop reads again.
      auto [ping_ec] = co_await ws.async_ping({}, as_result);
      if (ping_ec) co_return false;
      out = "pinged";
    } else {
      // Verbs not handled above end here with a size: "fake:text 5" answers "xxxxx" and
      // "fake:binary 3" three bytes of 0x01. Without a valid number the message is empty.
      out.assign(static_cast<std::size_t>(number_at(argument).value_or(0)), verb == "binary" ? '\x01' : 'x');
    }
    ws.binary(verb == "binary");
    auto [write_ec, written] = co_await ws.async_write(asio::buffer(out), as_result);
    co_return !write_ec;
  }

  // Closes TCP under TLS: no close_notify, nothing more read or written.
  static void cut(beast::ssl_stream<beast::tcp_stream>& stream) {
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  }

  // After a raw close frame: reads what the client sends (its close frame, then the end of TLS)
  // for a few seconds at most, then ends TLS from this side too.
  asio::awaitable<void> finish_raw(beast::ssl_stream<beast::tcp_stream>& stream) {
    // One deadline covers all reads and the shutdown below, as it is not renewed per read; a
    // client that never closes cannot hold the coroutine longer.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    char sink[4096];
    while (true) {
      auto [ec, bytes] = co_await stream.async_read_some(asio::buffer(sink), as_result);
      if (ec) break;
    }
    co_await stream.async_shutdown(as_result);
  }

  asio::awaitable<void> wait(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) co_return;
    asio::steady_timer timer(io, delay);
    co_await timer.async_wait(as_result);
  }

  // Holds only a view of the bytes, so they must live until the await completes. Temporaries in
  // the co_await expression itself do.
  asio::awaitable<bool> send(beast::ssl_stream<beast::tcp_stream>& stream, std::string_view bytes) {
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), as_result);
    co_return !ec;
  }

  // Writes head and body with the delays and framing the answer asks for; false means a write
  // failed and the connection is over.
  asio::awaitable<bool> write_answer(beast::ssl_stream<beast::tcp_stream>& stream, const Answer& answer) {
    co_await wait(answer.before_headers);
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(answer.status))) + "\r\n";
    // Headers go out in the given order and spelling, so duplicates and unusual names reach the
    // client unchanged.
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    switch (answer.framing) {
      case Answer::Framing::ContentLength:
        // An explicit content_length replaces the true size, even if it is wrong for the body.
        head += "Content-Length: " + std::to_string(answer.content_length.value_or(answer.body.size())) + "\r\n";
        break;
      case Answer::Framing::Chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      case Answer::Framing::UntilClose:
        head += "Connection: close\r\n";
        break;
    }
    // The UntilClose case has already added this header; the check avoids sending it twice.
    if (answer.close && answer.framing != Answer::Framing::UntilClose) head += "Connection: close\r\n";
    head += "\r\n";
    if (!co_await send(stream, head)) co_return false;

    const std::string_view body = answer.body;
    // Zero chunk_bytes means the whole body in one piece. An empty body skips the loop entirely.
    const std::size_t piece = answer.chunk_bytes == 0 ? std::max<std::size_t>(body.size(), 1) : answer.chunk_bytes;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      if (at != 0) co_await wait(answer.between_chunks);
      // substr shortens the last piece: 40000 bytes in pieces of 16384 go out as 16384, 16384 and
      // 7232.
      const std::string_view part = body.substr(at, piece);
      if (answer.framing == Answer::Framing::Chunked) {
        char size[32];
        // Chunk sizes are written in hex, so 16384 becomes "4000".
        const int length = std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        if (!co_await send(stream, std::string_view(size, static_cast<std::size_t>(length)))) co_return false;
        if (!co_await send(stream, part)) co_return false;
        if (!co_await send(stream, "\r\n")) co_return false;
      } else if (!co_await send(stream, part)) {
        co_return false;
      }
    }
    // The zero-size chunk ends the body; an empty chunked body consists of it alone.
    if (answer.framing == Answer::Framing::Chunked && !co_await send(stream, "0\r\n\r\n")) co_return false;
    co_return true;
  }

  Answer answer_for(const Received& received) {
    const std::string path = path_of(received.target);
    RouteHandler handler;
    {
      const std::lock_guard hold(mutex);
      if (auto found = scripted.find(path); found != scripted.end() && !found->second.empty()) {
        // Each scripted answer serves one request. Once the queue is empty, the path falls back to
        // its route or built-in answer.
        Answer answer = std::move(found->second.front());
        found->second.pop_front();
        return answer;
      }
      if (auto found = routes.find(path); found != routes.end()) handler = found->second;
    }
    // Called on a copy after the lock is released, so a handler may itself call route, script or
    // received without deadlock. It runs on the server thread and holds up all connections until
    // it returns.
    if (handler) return handler(received);
    return builtin(path, received);
  }

  Answer builtin(const std::string& path, const Received& received) {
    const std::string_view p = path;
    // Yields what follows the prefix. A route whose number does not parse or is out of range falls
    // through to the 404 at the end.
    auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
      if (!p.starts_with(prefix)) return std::nullopt;
      return p.substr(prefix.size());
    };
    auto x_bytes = [](std::uint64_t n) { return std::string(static_cast<std::size_t>(n), 'x'); };

    if (p == "/echo") {
      nlohmann::json echo = {{"method", received.method},
                             {"target", received.target},
                             {"headers", received.header_lines},
                             {"body", received.body}};
      // Bytes that are not valid UTF-8 are replaced in the echo; by default dump would throw on
      // them.
      return Answer::json(200, echo.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    if (auto rest = after("/status/")) {
      if (auto code = number_at(*rest); code && *code >= 100 && *code <= 999)
        return text_answer(static_cast<int>(*code), "status " + std::string(*rest));
    }
    if (auto rest = after("/redirect/")) {
      if (auto code = number_at(*rest); code && *code >= 300 && *code <= 399) {
        Answer answer = text_answer(static_cast<int>(*code), "");
        answer.headers.emplace_back("Location", "/echo");
        return answer;
      }
    }
    if (auto rest = after("/bytes/")) {
      if (auto n = number_at(*rest)) return text_answer(200, x_bytes(*n));
    }
    if (auto rest = after("/chunked/")) {
      if (auto n = number_at(*rest)) {
        Answer answer = text_answer(200, x_bytes(*n));
        answer.framing = Answer::Framing::Chunked;
        answer.chunk_bytes = 16 * 1024;
        return answer;
      }
    }
    if (auto rest = after("/until-close/")) {
      if (auto n = number_at(*rest)) {
        Answer answer = text_answer(200, x_bytes(*n));
        answer.framing = Answer::Framing::UntilClose;
        return answer;
      }
    }
    if (auto rest = after("/lying/")) {
      const auto slash = rest->find('/');
      if (slash != std::string_view::npos) {
        auto announced = number_at(rest->substr(0, slash));
        auto sent = number_at(rest->substr(slash + 1));
        if (announced && sent) {
          Answer answer = text_answer(200, x_bytes(*sent));
          // "/lying/10/3" announces 10 bytes and sends 3.
          answer.content_length = *announced;
          return answer;
        }
      }
    }
    if (auto rest = after("/slow-headers/")) {
      if (auto ms = number_at(*rest)) {
        Answer answer = text_answer(200, "ok");
        answer.before_headers = std::chrono::milliseconds(*ms);
        return answer;
      }
    }
    if (auto rest = after("/slow-body/")) {
      if (auto ms = number_at(*rest)) {
        Answer answer = text_answer(200, "0123456789");
        // Two pieces, "01234" and "56789", with the requested pause between them.
        answer.chunk_bytes = 5;
        answer.between_chunks = std::chrono::milliseconds(*ms);
        return answer;
      }
    }
    if (p == "/headers") {
      Answer answer = text_answer(200, "headers");
      // The same name in three spellings, a value with a byte that is not valid UTF-8, and a
      // repeated name, all sent exactly as written here.
      answer.headers.insert(answer.headers.end(), {{"Set-Cookie", "a=1"},
                                                   {"set-cookie", "b=2"},
                                                   {"SET-COOKIE", "c=3"},
                                                   {"X-High", "caf\xe9"},
                                                   {"X-Dup", "1"},
                                                   {"X-Dup", "2"}});
      return answer;
    }
    if (auto rest = after("/api/tokens/")) {
      int status = 200;
      const std::string query = query_of(received.target);
      // The status counts only as the sole parameter: with "status=401&x=1" the rest is not a
      // number and the answer stays 200.
      if (query.starts_with("status="))
        if (auto code = number_at(std::string_view(query).substr(7)); code && *code >= 100 && *code <= 999)
          status = static_cast<int>(*code);
      return token_answer(*rest, status);
    }
    if (p == "/oauth/token")
      return Answer::json(
          200, R"({"access_token":"oauth-at","expires_in":3600,"refresh_token":"oauth-rt","token_type":"Bearer"})");
    if (p == "/oauth/revoke") return text_answer(200, "");
    if (p == "/api/auth/mobile-refresh") return refresh(received);
    if (p == "/oauth/authorize") return authorize(received);
    return text_answer(404, "not found");
  }

  // Exchanges a refresh token that can be used once. After issue_refresh_token returns "rt-1", the
  // first request gets "at-2" and "rt-2", and a second one with "rt-1" gets refresh_token_reused.
  Answer refresh(const Received& received) {
    // With exceptions off, broken JSON gives a discarded value, which is not an object and so ends
    // in the 400 below.
    const auto body = nlohmann::json::parse(received.body, nullptr, false);
    if (received.method != "POST" || !body.is_object() || !body.contains("refreshToken") ||
        !body["refreshToken"].is_string())
      return Answer::json(400, R"({"code":"bad_request"})");
    const std::string token = body["refreshToken"].get<std::string>();
    const std::lock_guard hold(mutex);
    // Checked first because a used token has left valid_tokens and would otherwise be reported as
    // merely invalid.
    if (used_tokens.contains(token)) return Answer::json(401, R"({"code":"refresh_token_reused"})");
    if (!valid_tokens.contains(token)) return Answer::json(401, R"({"code":"invalid_refresh_token"})");
    valid_tokens.erase(token);
    used_tokens.insert(token);
    const std::string next = "rt-" + std::to_string(++token_counter);
    valid_tokens.insert(next);
    const nlohmann::json answer = {{"accessToken", "at-" + std::to_string(token_counter)},
                                   {"expiresAt", "2030-01-01T00:00:00Z"},
                                   {"refreshToken", next}};
    return Answer::json(200, answer.dump());
  }

  // The user signs in at once: back to the request's redirect_uri with a code and its state.
  Answer authorize(const Received& received) {
    // Decodes a query value: "a%2Fb+c" becomes "a/b c". A '%' not followed by two hex digits stays
    // as it is.
    auto decode = [](std::string_view text) {
      std::string out;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
          out += ' ';
        } else if (unsigned byte = 0; text[i] == '%' && i + 2 < text.size() &&
                                      std::from_chars(&text[i + 1], &text[i + 3], byte, 16).ptr == &text[i + 3]) {
          out += static_cast<char>(byte);
          i += 2;
        } else {
          out += text[i];
        }
      }
      return out;
    };
    std::string redirect_uri, state;
    const std::string query = query_of(received.target);
    // Without a further '&' end is the query's size, so from passes it and the loop stops. An
    // empty query takes one harmless round with an empty pair.
    for (std::size_t from = 0; from <= query.size();) {
      const std::size_t end = std::min(query.find('&', from), query.size());
      const std::string_view pair = std::string_view(query).substr(from, end - from);
      if (pair.starts_with("redirect_uri=")) redirect_uri = decode(pair.substr(13));
      // Left encoded, because it goes back into a query string below; redirect_uri is decoded
      // because it becomes the start of the Location itself. If a name is repeated, the last one
      // counts.
      if (pair.starts_with("state=")) state = std::string(pair.substr(6));
      from = end + 1;
    }
    if (received.method != "GET" || redirect_uri.empty()) return text_answer(400, "no redirect_uri");
    Answer answer = text_answer(302, "");
    answer.headers.emplace_back("Location",
                                redirect_uri + "?code=" + std::string(kAuthorizationCode) + "&state=" + state);
    return answer;
  }

  TempDir folder;
  // This and the strings below, like port, are set in the constructor and not changed later, so
  // the accessors read them without the mutex.
  Pki pki;
  std::string ca_pem;
  std::string server_spki_hash;
  std::string ca_file;
  // Must come before acceptor and held, which are built on it and have to be destroyed before it.
  asio::io_context io;
  ssl::context tls;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> connection_count{0};

  mutable std::mutex mutex;  // guards log, scripted, routes and the refresh tokens
  std::vector<Received> log;
  std::map<std::string, std::deque<Answer>> scripted;
  std::map<std::string, RouteHandler> routes;
  // A token is in at most one of the two sets: refresh moves it from valid to used.
  std::set<std::string> valid_tokens;
  std::set<std::string> used_tokens;
  // Shared by issue_refresh_token and refresh, so no "rt-" number is given out twice.
  std::uint64_t token_counter = 0;
  std::deque<Upgrade> upgrades;                  // guarded by mutex
  std::vector<WebSocketClose> websocket_closes;  // guarded by mutex
  std::atomic<std::uint64_t> pong_count{0};
  asio::steady_timer held{io, std::chrono::steady_clock::time_point::max()};  // on the server thread only

  std::thread thread;  // runs io; last, so it starts after everything above exists
};

// When this returns the socket is already listening, so a client can connect without waiting.
FakeService::FakeService(FakeServiceOptions options) : m_impl(std::make_unique<Impl>(options)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
FakeService::~FakeService() = default;

std::uint16_t FakeService::port() const {
  return m_impl->port;
}

// The path is appended unchanged, so it has to begin with '/'.
std::string FakeService::url(std::string_view path_and_query) const {
  return "https://127.0.0.1:" + std::to_string(m_impl->port) + std::string(path_and_query);
}

// A curl connect-to entry: requests for the host's port 443 go to this server instead, while the
// client still checks the certificate for host. That name must therefore be localhost or one of
// options.host_names.
std::string FakeService::connect_to(std::string_view host) const {
  return std::string(host) + ":443:127.0.0.1:" + std::to_string(m_impl->port);
}

// This and the following references stay valid as long as the service lives.
const std::string& FakeService::ca_file() const {
  return m_impl->ca_file;
}
const std::string& FakeService::ca_pem() const {
  return m_impl->ca_pem;
}
const std::string& FakeService::server_spki_hash() const {
  return m_impl->server_spki_hash;
}
const std::string& FakeService::server_chain_pem() const {
  return m_impl->pki.server_chain_pem;
}
const std::string& FakeService::server_key_pem() const {
  return m_impl->pki.server_key_pem;
}

// Matches the exact path without its query. A second call for the same path replaces the handler,
// and a handler hides a built-in route of that path.
void FakeService::route(std::string path, RouteHandler handler) {
  const std::lock_guard hold(m_impl->mutex);
  m_impl->routes[std::move(path)] = std::move(handler);
}

// Answers for one path queue up and are used in the order of the calls. The path must be given
// without a query, as lookups strip it.
void FakeService::script(std::string path, Answer answer) {
  const std::lock_guard hold(m_impl->mutex);
  m_impl->scripted[std::move(path)].push_back(std::move(answer));
}

std::string FakeService::issue_refresh_token() {
  const std::lock_guard hold(m_impl->mutex);
  std::string token = "rt-" + std::to_string(++m_impl->token_counter);
  m_impl->valid_tokens.insert(token);
  return token;
}

// Applies to the next upgrade that is not refused by a scripted answer, whichever of the WebSocket
// paths it uses.
void FakeService::script_upgrade(Upgrade how) {
  const std::lock_guard hold(m_impl->mutex);
  m_impl->upgrades.push_back(how);
}

void FakeService::release_held_upgrades() {
  // Timers are not thread-safe, so the cancel is posted to the server thread. It wakes the
  // upgrades waiting at that moment; one that arrives later waits for another release.
  asio::post(m_impl->io, [impl = m_impl.get()] { impl->held.cancel(); });
}

// A copy, as the server thread may add entries meanwhile. The entry is made after the closing
// handshake, so a client may see the close slightly before it shows up here.
std::vector<WebSocketClose> FakeService::websocket_closes() const {
  const std::lock_guard hold(m_impl->mutex);
  return m_impl->websocket_closes;
}

std::uint64_t FakeService::pongs() const {
  return m_impl->pong_count.load();
}

// A snapshot in the order in which requests were read in full, across all connections;
// Received::connection tells them apart.
std::vector<Received> FakeService::received() const {
  const std::lock_guard hold(m_impl->mutex);
  return m_impl->log;
}

std::uint64_t FakeService::connections() const {
  return m_impl->connection_count.load();
}

}  // namespace velmo::testing
