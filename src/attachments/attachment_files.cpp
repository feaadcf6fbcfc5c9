/*
 * Decodes base64 attachments into newly created files, either in a fresh private folder or among
 * the user's downloads. Both ways check the content first, then open the folder and create the
 * file relative to that descriptor. The new descriptor is then handed on for decoding, marking and
 * closing, so the name is not looked up again. The last two functions turn a path into a URI or
 * into displayable text.
 */
#include "attachments/attachment_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "attachments/attachment_content.hpp"
#include "attachments/file_name.hpp"
#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/syscall.hpp"
#include "url/percent_encoding.hpp"

namespace velmo::attachments {
namespace {

// Numbering starts at 2, so up to 9998 numbered names are tried after the plain one.
constexpr int kLastNumberedVariant = 9999;

struct Created {
  Fd file;
  int error = 0;  // errno of a failed creation; EEXIST: the name is taken
};

// O_EXCL refuses every existing name, links and dangling links included, without following them.
Created create_new_file(const Fd& folder, const std::string& name, mode_t mode) {
  Fd file(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  // errno is read before later calls can overwrite it.
  const int error = file.valid() ? 0 : errno;
  return {std::move(file), error};
}

// O_DIRECTORY refuses anything but a folder; `extra_flags` lets the caller decide whether a link
// as the last path part is followed.
Result<Fd> open_folder(const std::filesystem::path& folder, int extra_flags) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags));
  if (!dir.valid()) return system_error("cannot open the folder", errno);
  return dir;
}

// Takes over the descriptor and closes it itself, because some file systems report a write error
// only at the close. The mark needs the file still open.
Result<void> write_marked(Fd file, std::string_view content, std::string_view origin) {
  VELMO_TRY(write_decoded(file.get(), content));
  mark_downloaded(file.get(), origin);
  if (file.close() != 0) return system_error("cannot write the attachment", errno);
  return {};
}

// N counts bytes, and each gives two digits: 16 bytes make 32 digits.
template <std::size_t N>
std::string random_hex() {
  std::array<unsigned char, N> bytes{};
  random_bytes(bytes);
  return hex_encode(bytes);
}

}  // namespace

Result<std::filesystem::path> stage_attachment(std::string_view content, const std::filesystem::path& root,
                                               std::string_view safe_name, std::string_view origin) {
  VELMO_TRY(check_attachment(content));
  VELMO_TRY(create_private_folders(root));
  const auto folder = root / random_hex<16>();
  // An existing name is an error here, so the folder is never shared with earlier content.
  if (::mkdir(folder.c_str(), 0700) != 0) return system_error("cannot create the folder", errno);
  const Fd dir = VELMO_TRY(open_folder(folder, O_NOFOLLOW));
  // The name is used as given, so the caller must pass a single, already sanitized file name.
  const std::string name(safe_name);
  Created created = create_new_file(dir, name, 0600);
  if (!created.file.valid()) return system_error("cannot create the attachment", created.error);
  VELMO_TRY(write_marked(std::move(created.file), content, origin));
  return folder / name;
}

Result<std::filesystem::path> save_to_downloads(std::string_view content, const std::filesystem::path& downloads,
                                                std::string_view name, std::string_view origin) {
  VELMO_TRY(check_attachment(content));
  VELMO_TRY(create_folders(downloads, 0755));
  const std::string safe = sanitize_file_name(name);
  // The Downloads folder itself may be a link of the user's; only the names inside are never followed.
  const Fd dir = VELMO_TRY(open_folder(downloads, 0));
  // A saved attachment is the user's file like any download: the umask decides who may read it.
  constexpr mode_t kMode = 0666;

  std::string target = safe;
  Created created = create_new_file(dir, target, kMode);
  // Only EEXIST moves on to the next name; success or another error ends the search. With
  // "report.pdf" taken, "report (2).pdf" is next.
  for (int number = 2; created.error == EEXIST && number <= kLastNumberedVariant; ++number) {
    target = name_variant(safe, std::to_string(number));
    created = create_new_file(dir, target, kMode);
  }
  // Still EEXIST means every numbered name was taken. The random name gets one try, and a
  // collision there is returned as the error.
  if (created.error == EEXIST) {
    target = name_variant(safe, random_hex<4>());
    created = create_new_file(dir, target, kMode);
  }
  if (!created.file.valid()) return system_error("cannot create the file", created.error);
  VELMO_TRY(write_marked(std::move(created.file), content, origin));
  return downloads / target;
}

void mark_downloaded(int fd, std::string_view origin) {
  if (::fsetxattr(fd, "user.xdg.origin.url", origin.data(), origin.size(), 0) == 0) return;
  log_error("could not mark a saved attachment as downloaded: ", std::strerror(errno));
}

std::string file_uri(const std::filesystem::path& path) {
  const std::string text = path.string();
  std::string uri = "file://";
  std::size_t at = 0;
  while (at < text.size()) {
    const auto slash = text.find('/', at);
    const auto end = slash == std::string::npos ? text.size() : slash;
    url::percent_encode_append(uri, std::string_view(text).substr(at, end - at), url::EncodeSet::Component);
    if (slash == std::string::npos) break;
    uri.push_back('/');
    at = slash + 1;
  }
  return uri;
}

// Replaced bytes are lost, so the result may no longer name the file on disk.
std::string path_text(const std::filesystem::path& path) {
  std::string text;
  url::append_utf8_replacing_invalid(text, path.string());
  return text;
}

}  // namespace velmo::attachments
