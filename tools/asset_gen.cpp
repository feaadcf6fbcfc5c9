// Build-time generator of the built-in data of velmo_config.
//
//   velmo_asset_gen table --name <function> --input <folder> --output <file.cpp> [--depfile <file.d>]
//                         [--allowlist <key>]
//     Packs every file under <folder> (a missing folder gives an empty table) into an asset table:
//     one brotli stream per file, the digests of its scripts and of each page's inline scripts, and
//     a perfect hash of the keys. Emits `const AssetData& velmo::config::generated::<function>()`.
//     With --allowlist, the file <key> (the isolation frame's page) gets the names its hook lets
//     through, a JavaScript array of the command table's names and the two event subscription
//     calls, in place of "__VELMO_ALLOWED_COMMANDS__", before anything is digested.
//
//   velmo_asset_gen icon --input <file.png> --output <file.cpp>
//     Decodes the icon into RGBA pixels. A missing or unreadable icon gives "no icon", not an error.
//     Emits `const IconPixels& velmo::config::generated::default_icon()`.

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/brotli_arena.hpp"
#include "config/digest.hpp"
#include "config/perfect_hash.hpp"
#include "shell/command_table.hpp"
#include "shell/permissions.hpp"

namespace fs = std::filesystem;
using velmo::config::Displacement;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::cerr << "velmo_asset_gen: " << message << "\n";
  std::exit(1);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Writes beside the target and renames, so a failed run never leaves half a source behind.
void write_all(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) die("cannot write " + temporary.string());
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) die("cannot write " + path.string() + ": " + ec.message());
}

// A C++ string literal of any bytes, in lines of moderate length. Octal escapes always take three
// digits, so the next character can never be read as part of one.
void append_literal(std::string& out, std::string_view bytes) {
  constexpr std::size_t kLine = 100;
  out += '"';
  std::size_t column = 0;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += c;
      ++column;
    } else {
      const char escape[] = {'\\', char('0' + (u >> 6)), char('0' + ((u >> 3) & 7)), char('0' + (u & 7))};
      out.append(escape, sizeof escape);
      column += sizeof escape;
    }
    if (column >= kLine) {
      out += "\"\n    \"";
      column = 0;
    }
  }
  out += '"';
}

std::string literal(std::string_view bytes) {
  std::string out;
  append_literal(out, bytes);
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct FileKind {
  std::string_view mime_type;
  bool text;    // brotli's text mode helps
  bool stored;  // compressed already: carried in an uncompressed meta-block
  bool script;  // its digest goes into the policy
  bool html;    // its inline scripts' digests go into the policy
};

FileKind kind_of(const fs::path& path) {
  static const std::map<std::string, FileKind, std::less<>> kKinds = {
      {".html", {"text/html", true, false, false, true}},
      {".htm", {"text/html", true, false, false, true}},
      {".js", {"text/javascript", true, false, true, false}},
      {".mjs", {"text/javascript", true, false, true, false}},
      {".css", {"text/css", true, false, false, false}},
      {".json", {"application/json", true, false, false, false}},
      {".map", {"application/json", true, false, false, false}},
      {".webmanifest", {"application/manifest+json", true, false, false, false}},
      {".txt", {"text/plain", true, false, false, false}},
      {".svg", {"image/svg+xml", true, false, false, false}},
      {".png", {"image/png", false, false, false, false}},
      {".jpg", {"image/jpeg", false, false, false, false}},
      {".jpeg", {"image/jpeg", false, false, false, false}},
      {".gif", {"image/gif", false, false, false, false}},
      {".webp", {"image/webp", false, false, false, false}},
      {".ico", {"image/x-icon", false, false, false, false}},
      {".wasm", {"application/wasm", false, false, false, false}},
      {".woff2", {"font/woff2", false, true, false, false}},
      {".woff", {"font/woff", false, true, false, false}},
      {".ttf", {"font/ttf", false, false, false, false}},
      {".otf", {"font/otf", false, false, false, false}},
  };
  const auto found = kKinds.find(lower(path.extension().string()));
  if (found != kKinds.end()) return found->second;
  return {"application/octet-stream", false, false, false, false};
}

// The smallest window that holds the whole file: the decoder's ring buffer follows from it.
int window_bits_for(std::size_t size) {
  int bits = BROTLI_MIN_WINDOW_BITS;
  while (bits < BROTLI_MAX_WINDOW_BITS && (std::size_t{1} << bits) - 16 < size) ++bits;
  return bits;
}

class BitWriter {
 public:
  void put(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      if ((value >> i) & 1u) m_byte |= static_cast<unsigned char>(1u << m_used);
      if (++m_used == 8) flush_byte();
    }
  }
  void align() {
    if (m_used != 0) flush_byte();
  }
  void bytes(std::string_view data) { m_out.append(data); }
  std::string take() { return std::move(m_out); }

 private:
  void flush_byte() {
    m_out += static_cast<char>(m_byte);
    m_byte = 0;
    m_used = 0;
  }
  std::string m_out;
  unsigned char m_byte = 0;
  int m_used = 0;
};

// A brotli stream whose data sits in uncompressed meta-blocks (one per 16 MiB), for files that
// are compressed already. Stream header, then per block ISLAST=0, MNIBBLES, MLEN-1, ISUNCOMPRESSED=1,
// padding to a byte and the bytes; then an empty last meta-block.
std::string brotli_stored(std::string_view data) {
  BitWriter w;
  const int bits = window_bits_for(data.size());
  if (bits == 16) {
    w.put(0, 1);
  } else if (bits >= 18) {
    w.put(1, 1);
    w.put(static_cast<std::uint32_t>(bits - 17), 3);
  } else if (bits == 17) {
    w.put(1, 1);
    w.put(0, 3);
    w.put(0, 3);
  } else {
    w.put(1, 1);
    w.put(0, 3);
    w.put(static_cast<std::uint32_t>(bits - 8), 3);
  }
  constexpr std::size_t kMaxBlock = std::size_t{1} << 24;
  for (std::size_t pos = 0; pos < data.size();) {
    const std::size_t length = std::min(data.size() - pos, kMaxBlock);
    const auto encoded = static_cast<std::uint32_t>(length - 1);
    const int nibbles = encoded < (1u << 16) ? 4 : encoded < (1u << 20) ? 5 : 6;
    w.put(0, 1);
    w.put(static_cast<std::uint32_t>(nibbles - 4), 2);
    w.put(encoded, nibbles * 4);
    w.put(1, 1);
    w.align();
    w.bytes(data.substr(pos, length));
    pos += length;
  }
  w.put(1, 1);  // ISLAST
  w.put(1, 1);  // ISLASTEMPTY
  w.align();
  return w.take();
}

std::string brotli_compress(std::string_view data, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  if (out.empty() || !BrotliEncoderCompress(BROTLI_MAX_QUALITY, window_bits_for(data.size()),
                                            text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                                            reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                            reinterpret_cast<std::uint8_t*>(out.data())))
    die("brotli compression failed");
  out.resize(size);
  return out;
}

// Decodes the stream the way the program will, through the same arena, and checks the result.
// Returns the arena bytes the decoding needed.
std::size_t check_and_measure(const std::string& stream, std::string_view original, const std::string& key) {
  // Far more than any stream needs (a 16 MiB window and its tables); left untouched, it costs nothing.
  constexpr std::size_t kMeasureBytes = std::size_t{64} << 20;
  static const std::unique_ptr<std::byte[]> buffer(new std::byte[kMeasureBytes]);
  velmo::config::BrotliArena arena({buffer.get(), kMeasureBytes});
  BrotliDecoderState* state =
      BrotliDecoderCreateInstance(&velmo::config::BrotliArena::allocate, &velmo::config::BrotliArena::release, &arena);
  if (state == nullptr) die("cannot create a brotli decoder");
  std::string decoded(original.size(), '\0');
  std::size_t available_in = stream.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t available_out = decoded.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(decoded.data());
  const BrotliDecoderResult result =
      BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0 || decoded != original)
    die("the brotli stream of " + key + " does not decode to the file");
  if (arena.heap_fallbacks() != 0) die("decoding " + key + " needs more memory than expected");
  return arena.high_water();
}

// The text of every <script> element without a src attribute, as the policy hashes it: the raw
// characters between the start tag and "</script". Skips comments.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  const std::string folded = lower(html);
  std::size_t pos = 0;
  while ((pos = folded.find('<', pos)) != std::string::npos) {
    if (folded.compare(pos, 4, "<!--") == 0) {
      const std::size_t end = folded.find("-->", pos + 4);
      if (end == std::string::npos) break;
      pos = end + 3;
      continue;
    }
    const bool is_script = folded.compare(pos, 7, "<script") == 0 && pos + 7 < folded.size() &&
                           std::string_view(" \t\n\r\f/>").find(folded[pos + 7]) != std::string_view::npos;
    if (!is_script) {
      ++pos;
      continue;
    }
    // Attributes up to the end of the start tag; quoted values may hold '>'.
    std::size_t i = pos + 7;
    bool has_src = false;
    while (i < folded.size() && folded[i] != '>') {
      const char c = folded[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/') {
        ++i;
        continue;
      }
      const std::size_t name_start = i;
      while (i < folded.size() && std::string_view(" \t\n\r\f/>=").find(folded[i]) == std::string_view::npos) ++i;
      if (std::string_view(folded).substr(name_start, i - name_start) == "src") has_src = true;
      while (i < folded.size() && std::string_view(" \t\n\r\f").find(folded[i]) != std::string_view::npos) ++i;
      if (i < folded.size() && folded[i] == '=') {
        ++i;
        while (i < folded.size() && std::string_view(" \t\n\r\f").find(folded[i]) != std::string_view::npos) ++i;
        if (i < folded.size() && (folded[i] == '"' || folded[i] == '\'')) {
          const std::size_t close = folded.find(folded[i], i + 1);
          i = close == std::string::npos ? folded.size() : close + 1;
        } else {
          while (i < folded.size() && std::string_view(" \t\n\r\f>").find(folded[i]) == std::string_view::npos) ++i;
        }
      }
    }
    if (i >= folded.size()) break;
    const std::size_t body = i + 1;
    std::size_t end = folded.find("</script", body);
    if (end == std::string::npos) end = folded.size();
    if (!has_src) scripts.push_back(html.substr(body, end - body));
    pos = end;
  }
  return scripts;
}

struct Asset {
  std::string key;
  FileKind kind;
  std::size_t size = 0;
  std::string stream;
  std::optional<std::string> digest;
  std::vector<std::string> inline_digests;
  std::size_t arena_bytes = 0;  // what decoding it needs
};

// Keys outside the table: anything whose path has a part beginning with "." (editor and VCS files).
bool is_hidden(const fs::path& relative) {
  for (const auto& part : relative)
    if (!part.empty() && part.string().front() == '.') return true;
  return false;
}

struct Placement {
  std::uint64_t seed = 0;
  std::vector<Displacement> displacements;
  std::vector<std::uint32_t> slots;  // per key
};

// Hash and displace: keys fall into buckets of about five; the largest bucket is placed first,
// each with the first displacement pair that puts all its keys into free slots. A seed whose
// buckets cannot all be placed is dropped for the next one.
Placement place_keys(const std::vector<std::string>& keys) {
  Placement placement;
  const auto n = static_cast<std::uint32_t>(keys.size());
  if (n == 0) return placement;
  const std::uint32_t buckets = (n + 4) / 5;
  for (std::uint64_t seed = 1; seed <= 10000; ++seed) {
    std::vector<velmo::config::KeyHash> hashes;
    std::vector<std::vector<std::uint32_t>> members(buckets);
    for (std::uint32_t k = 0; k < n; ++k) {
      hashes.push_back(velmo::config::hash_key(keys[k], seed));
      members[hashes.back().bucket % buckets].push_back(k);
    }
    std::vector<std::uint32_t> order(buckets);
    for (std::uint32_t b = 0; b < buckets; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return members[a].size() > members[b].size(); });
    std::vector<bool> taken(n, false);
    std::vector<Displacement> displacements(buckets, Displacement{0, 0});
    std::vector<std::uint32_t> slots(n, 0);
    bool placed_all = true;
    for (const std::uint32_t b : order) {
      if (members[b].empty()) continue;
      bool placed = false;
      std::vector<std::uint32_t> trial;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          trial.clear();
          bool fits = true;
          for (const std::uint32_t k : members[b]) {
            const std::uint32_t slot = velmo::config::slot_of(hashes[k], {d1, d2}, n);
            if (taken[slot] || std::find(trial.begin(), trial.end(), slot) != trial.end()) {
              fits = false;
              break;
            }
            trial.push_back(slot);
          }
          if (!fits) continue;
          for (std::size_t i = 0; i < trial.size(); ++i) {
            taken[trial[i]] = true;
            slots[members[b][i]] = trial[i];
          }
          displacements[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) return {seed, std::move(displacements), std::move(slots)};
  }
  die("no perfect hash found for the keys");
}

struct Args {
  std::string name;
  fs::path input, output, depfile;
  std::string allowlist_key;  // the page that gets the isolation hook's names; empty: none
};

Args parse_args(int argc, char** argv, int first) {
  Args args;
  for (int i = first; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) die("missing value after " + std::string(flag));
    const char* value = argv[i + 1];
    if (flag == "--name")
      args.name = value;
    else if (flag == "--input")
      args.input = value;
    else if (flag == "--output")
      args.output = value;
    else if (flag == "--depfile")
      args.depfile = value;
    else if (flag == "--allowlist")
      args.allowlist_key = value;
    else
      die("unknown option " + std::string(flag));
  }
  if (args.input.empty() || args.output.empty()) die("--input and --output are required");
  return args;
}

std::string depfile_path(const fs::path& path) {
  std::string out;
  for (const char c : path.string()) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

// The files under the input folder, sorted; hidden ones left out. Also the folders to watch.
std::vector<fs::path> list_files(const fs::path& input, std::vector<fs::path>& watched) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::is_directory(input, ec)) {
    // Watch the nearest folder that exists, so that creating the input re-runs the generator.
    fs::path parent = fs::absolute(input).parent_path();
    while (!fs::is_directory(parent, ec) && parent != parent.parent_path()) parent = parent.parent_path();
    watched.push_back(parent);
    return files;
  }
  watched.push_back(input);
  for (auto it = fs::recursive_directory_iterator(input, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (is_hidden(fs::relative(it->path(), input))) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory())
      watched.push_back(it->path());
    else if (it->is_regular_file())
      files.push_back(it->path());
  }
  if (ec) die("cannot list " + input.string() + ": " + ec.message());
  std::sort(files.begin(), files.end());
  return files;
}

constexpr std::string_view kAllowlistPlaceholder = "__VELMO_ALLOWED_COMMANDS__";

// The isolation hook's names as a JavaScript array: the one list of commands, and the event calls.
std::string allowlist_literal() {
  std::vector<std::string_view> names;
  for (const auto& command : velmo::shell::kCommands) names.push_back(command.name);
  names.push_back(velmo::shell::kEventListen);
  names.push_back(velmo::shell::kEventUnlisten);
  std::string out = "[";
  for (const auto name : names) {
    // The names are identifiers and event calls: nothing in them needs an escape.
    if (name.find_first_of("\"\\\n<") != std::string_view::npos) die("a command name needs quoting");
    out += (out.size() > 1 ? ", \"" : "\"") + std::string(name) + "\"";
  }
  return out + "]";
}

Asset pack_file(const fs::path& file, const fs::path& input, const Args& args) {
  Asset asset;
  asset.key = "/" + fs::relative(file, input).generic_string();
  asset.kind = kind_of(file);
  std::string bytes = read_all(file);
  if (!args.allowlist_key.empty() && asset.key == args.allowlist_key) {
    const auto at = bytes.find(kAllowlistPlaceholder);
    if (at == std::string::npos || bytes.find(kAllowlistPlaceholder, at + 1) != std::string::npos)
      die(asset.key + " must hold " + std::string(kAllowlistPlaceholder) + " exactly once");
    bytes.replace(at, kAllowlistPlaceholder.size(), allowlist_literal());
  }
  asset.size = bytes.size();
  asset.stream = asset.kind.stored ? brotli_stored(bytes) : brotli_compress(bytes, asset.kind.text);
  asset.arena_bytes = check_and_measure(asset.stream, bytes, asset.key);
  if (asset.kind.script) asset.digest = velmo::config::sha256_source(bytes);
  if (asset.kind.html)
    for (const auto script : inline_scripts(bytes))
      asset.inline_digests.push_back(velmo::config::sha256_source(script));
  return asset;
}

std::string table_source(const std::string& name, const std::vector<Asset>& assets) {
  std::vector<std::string> keys;
  for (const auto& asset : assets) keys.push_back(asset.key);
  const Placement placement = place_keys(keys);
  std::vector<const Asset*> by_slot(assets.size());
  for (std::size_t k = 0; k < assets.size(); ++k) by_slot[placement.slots[k]] = &assets[k];

  std::string blob;
  std::vector<std::size_t> offsets;
  std::size_t arena_bytes = 0;
  std::size_t scripts = 0;
  for (const Asset* asset : by_slot) {
    offsets.push_back(blob.size());
    blob += asset->stream;
    arena_bytes = std::max(arena_bytes, asset->arena_bytes);
    if (asset->digest) ++scripts;
  }

  std::string out;
  out += "// Generated by velmo_asset_gen. Do not edit.\n";
  out += "#include \"config/asset_data.hpp\"\n\n";
  out += "using namespace std::string_view_literals;\n\n";
  out += "namespace velmo::config::generated {\nnamespace {\n\n";
  for (std::size_t slot = 0; slot < by_slot.size(); ++slot) {
    if (by_slot[slot]->inline_digests.empty()) continue;
    out += "constexpr std::string_view kInline" + std::to_string(slot) + "[] = {\n";
    for (const auto& digest : by_slot[slot]->inline_digests) out += "    " + literal(digest) + "sv,\n";
    out += "};\n";
  }
  out += "\nconstexpr char kBlob[] =\n    ";
  append_literal(out, blob);
  out += ";\n";
  if (!assets.empty()) {
    out += "\nconstexpr AssetEntry kEntries[] = {\n";
    for (std::size_t slot = 0; slot < by_slot.size(); ++slot) {
      const Asset& asset = *by_slot[slot];
      out += "    {" + literal(asset.key) + "sv, " + literal(asset.kind.mime_type) + "sv, " +
             std::to_string(offsets[slot]) + ", " + std::to_string(asset.stream.size()) + ", " +
             std::to_string(asset.size) + ", " +
             (asset.inline_digests.empty() ? std::string("{}") : "kInline" + std::to_string(slot)) + "},\n";
    }
    out += "};\n\nconstexpr std::string_view kKeys[] = {\n";
    for (const Asset* asset : by_slot) out += "    " + literal(asset->key) + "sv,\n";
    out += "};\n\nconstexpr Displacement kDisplacements[] = {\n";
    for (const auto& d : placement.displacements)
      out += "    {" + std::to_string(d.d1) + ", " + std::to_string(d.d2) + "},\n";
    out += "};\n";
  }
  if (scripts != 0) {
    out += "\nconstexpr std::string_view kDigests[] = {\n";
    for (const Asset* asset : by_slot)
      if (asset->digest) out += "    " + literal(*asset->digest) + "sv,\n";
    out += "};\n";
  }
  out += "\n}  // namespace\n\nconst AssetData& " + name + "() {\n";
  out += "  static constexpr AssetData kData{\n";
  out += "      std::string_view(kBlob, sizeof kBlob - 1),\n";
  out += assets.empty() ? "      {},\n      {},\n" : "      kEntries,\n      kKeys,\n";
  out += scripts != 0 ? "      kDigests,\n" : "      {},\n";
  out += "      " + std::to_string(placement.seed) + "u,\n";
  out += assets.empty() ? "      {},\n" : "      kDisplacements,\n";
  out += "      " + std::to_string(arena_bytes) + "u,\n  };\n  return kData;\n}\n\n";
  out += "}  // namespace velmo::config::generated\n";
  return out;
}

int make_table(const Args& args) {
  if (args.name.empty()) die("--name is required");
  std::vector<fs::path> watched;
  std::vector<Asset> assets;
  for (const auto& file : list_files(args.input, watched)) {
    watched.push_back(file);
    assets.push_back(pack_file(file, args.input, args));
  }
  if (!args.allowlist_key.empty() &&
      std::none_of(assets.begin(), assets.end(), [&](const Asset& a) { return a.key == args.allowlist_key; }))
    die("the table has no " + args.allowlist_key + " to hold the allow-list");
  write_all(args.output, table_source(args.name, assets));
  if (!args.depfile.empty()) {
    std::string deps = depfile_path(args.output) + ":";
    for (const auto& path : watched) deps += " \\\n  " + depfile_path(fs::absolute(path));
    write_all(args.depfile, deps + "\n");
  }
  return 0;
}

struct GObjectUnref {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};

// Reads the icon as straight (not premultiplied) RGBA; nothing when it cannot be read.
std::optional<std::string> icon_pixels(const fs::path& path, int& width, int& height) {
  GError* error = nullptr;
  std::unique_ptr<GdkPixbuf, GObjectUnref> pixbuf(gdk_pixbuf_new_from_file(path.c_str(), &error));
  if (!pixbuf) {
    std::cerr << "velmo_asset_gen: no icon: " << (error != nullptr ? error->message : "unreadable") << "\n";
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  if (!gdk_pixbuf_get_has_alpha(pixbuf.get())) pixbuf.reset(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
  if (!pixbuf || gdk_pixbuf_get_colorspace(pixbuf.get()) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 || gdk_pixbuf_get_n_channels(pixbuf.get()) != 4)
    return std::nullopt;
  width = gdk_pixbuf_get_width(pixbuf.get());
  height = gdk_pixbuf_get_height(pixbuf.get());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  std::string rgba;
  for (int y = 0; y < height; ++y)
    rgba.append(reinterpret_cast<const char*>(pixels) + std::size_t(y) * stride, std::size_t(width) * 4);
  return rgba;
}

int make_icon(const Args& args) {
  int width = 0, height = 0;
  std::error_code ec;
  std::optional<std::string> rgba;
  if (fs::is_regular_file(args.input, ec)) rgba = icon_pixels(args.input, width, height);
  if (!rgba) width = height = 0;
  std::string out;
  out += "// Generated by velmo_asset_gen. Do not edit.\n";
  out += "#include \"config/asset_data.hpp\"\n\n";
  out += "namespace velmo::config::generated {\nnamespace {\n\nconstexpr char kRgba[] =\n    ";
  append_literal(out, rgba.value_or(std::string()));
  out += ";\n\n}  // namespace\n\nconst IconPixels& default_icon() {\n";
  out += "  static constexpr IconPixels kIcon{std::string_view(kRgba, sizeof kRgba - 1), " + std::to_string(width) +
         ", " + std::to_string(height) + "};\n  return kIcon;\n}\n\n}  // namespace velmo::config::generated\n";
  write_all(args.output, out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: velmo_asset_gen table|icon --input <path> --output <file> [--name <n>] [--depfile <d>]");
  const std::string_view mode = argv[1];
  const Args args = parse_args(argc, argv, 2);
  if (mode == "table") return make_table(args);
  if (mode == "icon") return make_icon(args);
  die("unknown mode " + std::string(mode));
}
