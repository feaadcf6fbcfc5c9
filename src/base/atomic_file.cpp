#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd.hpp"

namespace velmo {
namespace {

Error system_error(std::string_view step, int code) {
  return Error{std::string(step) + ": " + std::strerror(code)};
}

Result<void> sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return system_error("cannot open the folder to flush it", errno);
  if (::fsync(dir.get()) != 0) return system_error("cannot flush the folder", errno);
  return {};
}

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp.replace_extension("tmp");
  return temp;
}

Result<void> create_private_folders(const std::filesystem::path& folder) {
  return create_folders(folder, 0700);
}

Result<void> create_folders(const std::filesystem::path& folder, mode_t mode) {
  if (folder.empty()) return {};
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return system_error("cannot create the folder", errno);
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return system_error("cannot create the folder", errno);
  if (!S_ISDIR(info.st_mode)) return system_error("cannot create the folder", ENOTDIR);
  return {};
}

Result<void> make_private_folder(const std::filesystem::path& folder) {
  VELMO_TRY(create_private_folders(folder));
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return system_error("cannot inspect the folder", errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return Error{"the folder is not ours"};
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return system_error("cannot make the folder private", errno);
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content) {
  return write_file_atomic(path, content, atomic_temp_path(path));
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               const std::filesystem::path& temp) {
  const auto folder = path.parent_path();
  VELMO_TRY(create_private_folders(folder));

  const auto temp_name = temp.filename().string();
  // unlink never follows a link, and O_EXCL refuses whatever is there by now: whatever was planted
  // under the temporary name is removed or refused, never written through. A stale temporary
  // file of ours goes the same way, so the next write starts afresh.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return system_error("cannot open " + temp_name, errno);
  Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return system_error("cannot open " + temp_name, errno);
  // The umask may have narrowed the mode; the file must still be exactly private.
  if (::fchmod(file.get(), 0600) != 0) return system_error("cannot restrict " + temp_name, errno);

  while (!content.empty()) {
    const ssize_t written = ::write(file.get(), content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return system_error("cannot write " + temp_name, errno);
    }
    if (written == 0) return Error{"failed to write whole buffer"};
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(file.get()) != 0) return system_error("cannot flush " + temp_name, errno);
  if (file.close() != 0) return system_error("cannot close " + temp_name, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return system_error("cannot replace " + path.filename().string(), errno);
  // Without this the rename itself can be lost on power failure. The target is already replaced,
  // so a failure here is not reported as a failed write.
  (void)sync_folder(folder);
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path, ReadError* kind, std::size_t max_bytes) {
  const auto step = "cannot read " + path.filename().string();
  auto fail = [&](ReadError what, int code) -> Result<std::string> {
    if (kind) *kind = what;
    return system_error(step, code);
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
  Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return fail(errno == ENOENT ? ReadError::NotFound : ReadError::Failed, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(ReadError::Failed, errno);
  if (S_ISDIR(info.st_mode)) return fail(ReadError::Failed, EISDIR);
  if (!S_ISREG(info.st_mode)) {
    if (kind) *kind = ReadError::Failed;
    return Error{step + ": not a regular file"};
  }
  auto too_large = [&]() -> Result<std::string> {
    if (kind) *kind = ReadError::Failed;
    return Error{step + ": the file is too large"};
  };
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return too_large();
  std::string text;
  char buffer[16384];
  // Up to one byte past the cap, so that a file grown since the fstat is caught too.
  while (text.size() <= max_bytes) {
    const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - text.size());
    const ssize_t got = ::read(file.get(), buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(ReadError::Failed, errno);
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return too_large();
}

}  // namespace velmo
