#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.hpp"
#include "base/syscall.hpp"
#include "base/verify.hpp"

namespace velmo {
namespace {

// Removes the new file unless the rename has taken it.
class TempName {
 public:
  TempName(const Fd& folder, const std::string& name) : m_folder(folder), m_name(name) {}
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  ~TempName() {
    if (!m_kept) ::unlinkat(m_folder.get(), m_name.c_str(), 0);
  }
  void keep() { m_kept = true; }

 private:
  const Fd& m_folder;
  const std::string& m_name;
  bool m_kept = false;
};

}  // namespace

Result<void, ReplaceFailure> replace_in_folder(const Fd& folder, const std::string& target, const std::string& temp,
                                               std::string_view content, const ReplaceOptions& options) {
  auto failed = [](ReplaceStep step, int code) { return ReplaceFailure{step, code}; };
  TempName made(folder, temp);
  // Private while it is written, whatever mode it gets afterwards.
  Fd file(
      ::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode & 0700));
  if (!file.valid()) {
    made.keep();  // not ours: O_EXCL refused what was there
    return failed(ReplaceStep::Create, errno);
  }
  if (auto written = write_all(file.get(), content); !written.ok()) return failed(ReplaceStep::Write, written.error());
  if (::fchmod(file.get(), options.mode) != 0) return failed(ReplaceStep::Mode, errno);
  if (::fsync(file.get()) != 0) return failed(ReplaceStep::Flush, errno);
  // A write error of some file systems shows only here.
  if (file.close() != 0) return failed(ReplaceStep::Close, errno);
  if (::renameat(folder.get(), temp.c_str(), folder.get(), target.c_str()) != 0)
    return failed(ReplaceStep::Rename, errno);
  made.keep();
  // Without this the rename itself can be lost on power failure.
  if (::fsync(folder.get()) != 0 && options.folder_flush == FolderFlush::Required)
    return failed(ReplaceStep::FlushFolder, errno);
  return {};
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  // Only the extension changes, so the sibling stays in the target's folder, and `rename` cannot
  // cross file systems.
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
  VELMO_VERIFY(temp.parent_path() == path.parent_path());
  const auto folder_path = path.parent_path();
  VELMO_TRY(create_private_folders(folder_path));
  const Fd folder(::open(folder_path.empty() ? "." : folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return system_error("cannot open the folder", errno);

  const auto temp_name = temp.filename().string();
  // unlink never follows a link, and O_EXCL refuses whatever is there by now: whatever was planted
  // under the temporary name is removed or refused, never written through. A stale temporary
  // file of ours goes the same way, so the next write starts afresh.
  if (::unlinkat(folder.get(), temp_name.c_str(), 0) != 0 && errno != ENOENT)
    return system_error("cannot open " + temp_name, errno);
  // The target is replaced before the folder is flushed, so a failed flush is not a failed write.
  auto replaced = replace_in_folder(folder, path.filename().string(), temp_name, content);
  if (replaced.ok()) return {};
  const auto [step, code] = replaced.error();
  switch (step) {
    case ReplaceStep::Create:
      return system_error("cannot open " + temp_name, code);
    case ReplaceStep::Write:
      return system_error("cannot write " + temp_name, code);
    case ReplaceStep::Mode:
      return system_error("cannot restrict " + temp_name, code);
    case ReplaceStep::Flush:
      return system_error("cannot flush " + temp_name, code);
    case ReplaceStep::Close:
      return system_error("cannot close " + temp_name, code);
    case ReplaceStep::Rename:
      return system_error("cannot replace " + path.filename().string(), code);
    case ReplaceStep::FlushFolder:  // not reported: the folder's flush is best effort here
      break;
  }
  return system_error("cannot flush the folder", code);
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
