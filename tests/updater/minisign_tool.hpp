#pragma once

// Debian's minisign as the signer of test updates: a key pair without a password, made at test
// time in a temporary folder, and signatures in its own file form.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace velmo::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class MinisignTool {
 public:
  MinisignTool() : m_ok(run("minisign -G -W -f -p '" + (m_dir / "pub").string() + "' -s '" + sec() + "'")) {}

  bool ok() const { return m_ok; }
  // The key file as minisign wrote it, and its second line, which the build setting holds.
  std::string public_key_file() const { return read_text(m_dir / "pub"); }
  std::string public_key_line() const {
    const auto file = public_key_file();
    const auto start = file.find('\n') + 1;
    return file.substr(start, file.find('\n', start) - start);
  }

  // The signature file of `content`; `legacy` signs the content itself instead of its digest.
  // Empty when minisign failed.
  std::string sign(const std::string& content, const std::string& trusted_comment, bool legacy = false) {
    const auto file = m_dir / ("signed-" + std::to_string(m_count++));
    std::ofstream(file, std::ios::binary) << content;
    const std::string command = "minisign -S -s '" + sec() + "' -m '" + file.string() + "' -x '" + file.string() +
                                ".minisig' -t '" + trusted_comment + "'" + (legacy ? " -l" : "");
    if (!run(command)) return {};
    return read_text(file.string() + ".minisig");
  }

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  std::string sec() const { return (m_dir / "sec").string(); }

  TempDir m_dir;
  bool m_ok;
  int m_count = 0;
};

}  // namespace velmo::testing
