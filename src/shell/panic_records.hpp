#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace velmo::shell {

// One crash of an earlier run, kept in "panics.json" for the interface to report.
struct PanicRecord {
  std::string message;
  std::optional<std::string> location;  // "file:line:column"
  std::optional<std::string> thread;    // "main", a worker's name, or none
  std::uint64_t occurred_at = 0;        // milliseconds since the Unix epoch
  std::string app_version;
  std::string platform;

  bool operator==(const PanicRecord&) const = default;
};

inline constexpr std::size_t kMaxPanicRecords = 10;
inline constexpr std::size_t kMaxPanicMessageChars = 1024;
inline constexpr std::string_view kPanicPlatform = "linux x86_64";

// The records of the file, oldest first. A missing, unreadable or malformed file gives none.
std::vector<PanicRecord> read_panic_records(const std::filesystem::path& file);

// The record as a JSON object with its members in the file's fixed order.
OrderedJson write_panic_record(const PanicRecord& record);

// The first `max_chars` Unicode scalar values of `text`, never cutting inside a character.
std::string cut_to_chars(std::string_view text, std::size_t max_chars);

// Appends one record to "panics.json" in `folder`, keeping the newest ten. Serialised by a
// process-wide lock so that two crashes at once cannot mix their writes. Failures are dropped.
void append_panic_record(const std::filesystem::path& folder, PanicRecord record);

// Makes every fatal stop of the process (a failed internal check, std::terminate) leave a record
// in `folder` before the default report. Installed once, by set-up.
void install_panic_hook(std::filesystem::path folder, std::string app_version);

}  // namespace velmo::shell
