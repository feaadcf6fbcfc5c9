/*
 * Keeps a bounded list of crash records in a JSON file. install_panic_hook stores what a record
 * needs and registers record_fatal, which builds and appends one, and on_terminate, which passes
 * an uncaught exception's type to fatal(). Each append reads the whole file, adds to the list and
 * writes it again, so read_record and write_panic_record must agree on keys and types.
 */
#include "shell/panic_records.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <typeinfo>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/verify.hpp"

namespace velmo::shell {
namespace {

constexpr const char* kFileName = "panics.json";

// Absent and null both give none and leave ok alone; another type clears ok. Once cleared it stays
// so, which lets read_record check it once after both fields.
std::optional<std::string> optional_text(const Json& object, const char* key, bool& ok) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) ok = false;
  return ok ? std::optional<std::string>(found->get<std::string>()) : std::nullopt;
}

std::optional<PanicRecord> read_record(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto message = object.find("message");
  const auto version = object.find("appVersion");
  const auto platform = object.find("platform");
  const auto at = object.find("occurredAt");
  if (message == object.end() || !message->is_string() || version == object.end() || !version->is_string() ||
      platform == object.end() || !platform->is_string() || at == object.end())
    return std::nullopt;
  // A signed value is accepted only when it is not negative, so the unsigned read below cannot
  // wrap: 5 passes in either form, while -5 and 1.5 are refused.
  if (!at->is_number_unsigned() && !(at->is_number_integer() && at->get<std::int64_t>() >= 0)) return std::nullopt;
  bool ok = true;
  PanicRecord record;
  record.location = optional_text(object, "location", ok);
  record.thread = optional_text(object, "thread", ok);
  if (!ok) return std::nullopt;
  record.message = message->get<std::string>();
  record.app_version = version->get<std::string>();
  record.platform = platform->get<std::string>();
  record.occurred_at = at->get<std::uint64_t>();
  return record;
}

// The hook's data, fixed when set-up installs it.
struct HookData {
  std::filesystem::path folder;
  std::string version;
  std::string process_name;  // what an unnamed thread inherits as its name
};
HookData* g_hook_data = nullptr;

std::optional<std::string> current_thread_name() {
  // Asked first because the main thread normally carries the process name, which the comparison
  // below would turn into none.
  if (on_main_thread()) return "main";
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return std::nullopt;
  if (g_hook_data != nullptr && g_hook_data->process_name == name) return std::nullopt;
  return std::string(name);
}

void record_fatal(std::string_view message, const std::source_location& where) noexcept {
  if (g_hook_data == nullptr) return;
  // An exception leaving this noexcept function would call std::terminate, and so on_terminate, in
  // the middle of recording.
  try {
    PanicRecord record;
    record.message = message.empty() ? "panic with a non-string payload" : cut_to_chars(message, kMaxPanicMessageChars);
    record.location =
        std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
    record.thread = current_thread_name();
    record.occurred_at = now_millis();
    record.app_version = g_hook_data->version;
    record.platform = std::string(kPanicPlatform);
    append_panic_record(g_hook_data->folder, std::move(record));
  } catch (...) {
    // Out of memory while dying: the default report below still runs.
  }
}

// An uncaught exception: only its type is recorded, never what() — it may carry request data.
[[noreturn]] void on_terminate() noexcept {
  std::string message = "uncaught exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      int status = 0;
      // The demangled name is allocated with malloc and must be freed; on failure the raw type
      // name is used and free does nothing with the null pointer.
      char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
      message += " of type ";
      message += status == 0 && name ? name : typeid(e).name();
      std::free(name);
    } catch (...) {
    }
  } else {
    message = "terminate called without an active exception";
  }
  fatal(message);
}

}  // namespace

std::string cut_to_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Only bytes that start a UTF-8 character count, so the cut never splits one. With max_chars
    // 2, the four bytes of "aéb" count a and é, skip the second byte of é and stop at b, returning
    // the first three bytes.
    if ((byte & 0xC0) != 0x80 && chars++ == max_chars) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// All or nothing: an unreadable file, bad JSON or one record that does not fit gives an empty
// list, and the next append then writes a file holding just its own record.
std::vector<PanicRecord> read_panic_records(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text.ok()) return {};
  const auto document =
      parse_json_record(text.value(), 2, {"message", "location", "thread", "occurredAt", "appVersion", "platform"});
  if (!document || !document->is_array()) return {};
  std::vector<PanicRecord> records;
  for (const auto& element : *document) {
    auto record = read_record(element);
    if (!record) return {};
    records.push_back(std::move(*record));
  }
  return records;
}

OrderedJson write_panic_record(const PanicRecord& record) {
  OrderedJson object = OrderedJson::object();
  object["message"] = record.message;
  object["location"] = record.location ? OrderedJson(*record.location) : OrderedJson(nullptr);
  object["thread"] = record.thread ? OrderedJson(*record.thread) : OrderedJson(nullptr);
  object["occurredAt"] = record.occurred_at;
  object["appVersion"] = record.app_version;
  object["platform"] = record.platform;
  return object;
}

void append_panic_record(const std::filesystem::path& folder, PanicRecord record) {
  // Held over reading, changing and writing: two threads that both read the old list would each
  // write it back, and one record would be lost.
  static std::mutex lock;
  const std::lock_guard hold(lock);
  const auto file = folder / kFileName;
  auto records = read_panic_records(file);
  records.push_back(std::move(record));
  if (records.size() > kMaxPanicRecords) records.erase(records.begin(), records.end() - kMaxPanicRecords);
  OrderedJson list = OrderedJson::array();
  for (const auto& r : records) list.push_back(write_panic_record(r));
  (void)write_file_atomic(file, to_compact_json(list));
}

void install_panic_hook(std::filesystem::path folder, std::string app_version) {
  VELMO_VERIFY(g_hook_data == nullptr);
  std::string process_name;
  // If this read fails the name stays empty and the comparison in current_thread_name never
  // matches, since empty names return before it.
  std::ifstream("/proc/self/comm") >> process_name;
  // Set before the hooks are registered, because record_fatal does nothing while this is null. It
  // is never freed, so a crash late in shutdown can still read it.
  g_hook_data = new HookData{std::move(folder), std::move(app_version), std::move(process_name)};
  set_fatal_hook(&record_fatal);
  std::set_terminate(&on_terminate);
}

}  // namespace velmo::shell
