#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmo {
namespace {

Error system_error(std::string_view step, int code) {
  return Error{std::string(step) + ": " + std::strerror(code)};
}

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  int close() {
    if (m_fd < 0) return 0;
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc;
  }

 private:
  int m_fd;
};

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
  if (folder.empty()) return {};
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return system_error("cannot create the folder " + partial.string(), errno);
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return system_error("cannot create the folder " + folder.string(), errno);
  if (!S_ISDIR(info.st_mode)) return system_error("cannot create the folder " + folder.string(), ENOTDIR);
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content) {
  return write_file_atomic(path, content, atomic_temp_path(path));
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               const std::filesystem::path& temp) {
  const auto folder = path.parent_path();
  VELMO_TRY(create_private_folders(folder));

  Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return system_error("cannot open " + temp.filename().string(), errno);
  // An earlier temporary file may have been left with wider rights.
  if (::fchmod(file.get(), 0600) != 0) return system_error("cannot restrict " + temp.filename().string(), errno);

  while (!content.empty()) {
    const ssize_t written = ::write(file.get(), content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return system_error("cannot write " + temp.filename().string(), errno);
    }
    if (written == 0) return Error{"failed to write whole buffer"};
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(file.get()) != 0) return system_error("cannot flush " + temp.filename().string(), errno);
  if (file.close() != 0) return system_error("cannot close " + temp.filename().string(), errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return system_error("cannot replace " + path.filename().string(), errno);
  // Without this the rename itself can be lost on power failure. The target is already replaced,
  // so a failure here is not reported as a failed write.
  (void)sync_folder(folder);
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path, ReadError* kind) {
  auto fail = [&](ReadError what, int code) -> Result<std::string> {
    if (kind) *kind = what;
    return system_error("cannot read " + path.filename().string(), code);
  };
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail(errno == ENOENT ? ReadError::NotFound : ReadError::Failed, errno);
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(ReadError::Failed, errno);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace velmo
