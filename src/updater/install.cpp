#include "updater/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "base/syscall.hpp"

namespace velmo::updater {
namespace {

// The new file's name: "." + the program's name + ".update-" + this many random bytes in hex.
constexpr std::size_t kNoiseBytes = 8;

std::string temp_prefix(std::string_view name) {
  return "." + std::string(name) + ".update-";
}

bool is_temp_name(std::string_view entry, std::string_view prefix) {
  if (!entry.starts_with(prefix) || entry.size() != prefix.size() + 2 * kNoiseBytes) return false;
  entry.remove_prefix(prefix.size());
  return entry.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes the new files that killed installs left beside the program: regular files under our
// name pattern only, never what a link points to. Called only while no other install holds the
// folder's lock, so none of them is being written.
void remove_stale_temps(const Fd& folder, std::string_view name) {
  Fd listing(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return;
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return;
  listing.release();
  const std::string prefix = temp_prefix(name);
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temp_name(entry->d_name, prefix)) continue;
    struct stat found {};
    if (::fstatat(folder.get(), entry->d_name, &found, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(found.st_mode)) continue;
    ::unlinkat(folder.get(), entry->d_name, 0);  // unlinks a name; follows nothing
  }
  ::closedir(dir);
}

// Every install holds the folder's lock shared from before it creates its new file until that
// file is renamed or removed; cleaning needs it exclusive, which a dead install no longer blocks.
// Where the folder cannot be locked nothing is cleaned.
//
// Anyone who can read the folder can hold its lock, so the shared lock is waited for only as long
// as another install's cleaning takes. Going on without it risks only that such a cleaning removes
// our new file: the rename then fails and the program's file stays as it was.
void clean_and_hold_folder(const Fd& folder, std::string_view name) {
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) == 0) remove_stale_temps(folder, name);
  constexpr auto kLockWait = std::chrono::seconds(2);
  constexpr auto kLockRetry = std::chrono::milliseconds(20);
  const auto give_up = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(folder.get(), LOCK_SH | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(kLockRetry);
  }
}

Error install_error(std::string_view step, int code) {
  return system_error("could not install the update: " + std::string(step), code);
}

Error install_error(const ReplaceFailure& failure) {
  switch (failure.step) {
    case ReplaceStep::Create:
      return install_error("cannot create the new program", failure.code);
    case ReplaceStep::Write:
    case ReplaceStep::Close:
      return install_error("cannot write the new program", failure.code);
    case ReplaceStep::Mode:
      return install_error("cannot set the new program's mode", failure.code);
    case ReplaceStep::Flush:
      return install_error("cannot flush the new program", failure.code);
    case ReplaceStep::Rename:
      return install_error("cannot replace the program", failure.code);
    case ReplaceStep::FlushFolder:
      break;
  }
  return install_error("cannot flush the program's folder", failure.code);
}

}  // namespace

Result<void> replace_executable(const std::filesystem::path& target, std::string_view bytes) {
  const auto folder_path = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  const std::string name = target.filename().string();
  if (name.empty()) return Error{"could not install the update: the program's file is unknown"};

  const Fd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return install_error("cannot open the program's folder", errno);
  struct stat old {};
  if (::fstatat(folder.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0)
    return install_error("cannot read the program's file", errno);
  if (!S_ISREG(old.st_mode)) return Error{"could not install the update: the program is not a regular file"};

  clean_and_hold_folder(folder, name);  // released when `folder` closes, after the new file is gone
  std::array<unsigned char, kNoiseBytes> noise{};
  random_bytes(noise);
  const ReplaceOptions options{.mode = static_cast<mode_t>(old.st_mode & 07777), .folder_flush = FolderFlush::Required};
  auto replaced = replace_in_folder(folder, name, temp_prefix(name) + hex_encode(noise), bytes, options);
  if (!replaced.ok()) return install_error(replaced.error());
  return {};
}

}  // namespace velmo::updater
