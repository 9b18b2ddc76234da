// Build-time generator of the embedded front end: reads the front-end folder's "asset-table.txt"
// (which table path holds which file, and which entries are several sources joined), compresses
// every entry with Brotli and writes one C++ source holding the table, sorted by path so the
// program can look entries up by exact match without building an index at run time.
//
//   vorla-gen-assets UI_DIR OUTPUT.cpp [NAME=VALUE...]
//
// Each NAME=VALUE is a build setting that a joined entry names as "@NAME@".
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;  // "/index.html"
  std::vector<std::uint8_t> compressed;
};

bool compress(const std::string& in, std::vector<std::uint8_t>& out) {
  out.resize(BrotliEncoderMaxCompressedSize(in.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             out.data())) {
    return false;
  }
  out.resize(size);
  return true;
}

// A path key as a C++ string literal; keys are our own file names, but escape anyway.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

// A setting's value as it may stand inside a quoted JavaScript or CSS string.
std::string string_escaped(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (c == '"' || c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Replaces every "@NAME@" of a known setting; an unknown name in the form "@VORLA_...@" is an
// error, so a setting the build forgot to pass never reaches the page as a placeholder.
bool substitute(std::string& text, const std::map<std::string, std::string>& settings,
                const std::string& where) {
  for (const auto& [name, value] : settings) {
    const std::string token = "@" + name + "@";
    const std::string escaped = string_escaped(value);
    for (std::size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + escaped.size())) {
      text.replace(at, token.size(), escaped);
    }
  }
  const std::size_t left = text.find("@VORLA_");
  if (left != std::string::npos) {
    const std::size_t close = text.find('@', left + 1);
    const std::size_t end = close == std::string::npos ? text.size() : close + 1;
    std::cerr << "vorla-gen-assets: " << where << ": no setting given for "
              << text.substr(left, std::min<std::size_t>(end - left, 64)) << "\n";
    return false;
  }
  return true;
}

// The files of FOLDER/*.EXT in name order (dot files left out), or an error text.
std::optional<std::vector<fs::path>> matching_files(const fs::path& root, const std::string& source,
                                                    std::string& error) {
  const std::size_t star = source.find('*');
  if (star == std::string::npos) return std::vector<fs::path>{root / source};
  if (star == 0 || source[star - 1] != '/' || source.find('*', star + 1) != std::string::npos) {
    error = "a pattern is FOLDER/*.EXT: " + source;
    return std::nullopt;
  }
  const fs::path folder = root / source.substr(0, star - 1);
  const std::string ending = source.substr(star + 1);
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.' || !name.ends_with(ending)) continue;
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec) {
    error = folder.string() + ": " + ec.message();
    return std::nullopt;
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    error = "no file matches " + source;
    return std::nullopt;
  }
  return files;
}

bool add_entry(std::vector<Entry>& entries, std::string key, const std::string& content) {
  Entry e{std::move(key), {}};
  if (!compress(content, e.compressed)) return false;
  entries.push_back(std::move(e));
  return true;
}

// Builds every entry of the table file; prints the reason and returns false on any fault.
bool build_entries(const fs::path& root, const std::map<std::string, std::string>& settings,
                   std::vector<Entry>& entries) {
  const fs::path table = root / "asset-table.txt";
  const auto text = read_file(table);
  if (!text) {
    std::cerr << "vorla-gen-assets: cannot read " << table << "\n";
    return false;
  }
  std::istringstream lines(*text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    std::istringstream words(line);
    std::string key, source, extra;
    if (!(words >> key) || key.front() == '#') continue;
    const std::string where = table.string() + ":" + std::to_string(number);
    if (!(words >> source) || (words >> extra) || key.front() != '/' ||
        source.find("..") != std::string::npos || source.front() == '/') {
      std::cerr << "vorla-gen-assets: " << where << ": expected TABLE-PATH SOURCE\n";
      return false;
    }
    std::string error;
    const auto files = matching_files(root, source, error);
    if (!files) {
      std::cerr << "vorla-gen-assets: " << where << ": " << error << "\n";
      return false;
    }
    const bool one_file = source.find('*') == std::string::npos;
    std::string joined;
    for (const auto& file : *files) {
      const auto content = read_file(file);
      if (!content) {
        std::cerr << "vorla-gen-assets: " << where << ": cannot read " << file << "\n";
        return false;
      }
      if (key.back() == '/') {
        if (!add_entry(entries, key + file.filename().string(), *content)) return false;
      } else if (one_file) {
        joined = *content;  // a single file goes in byte for byte
      } else {
        joined += *content;
        if (!joined.empty() && joined.back() != '\n') joined += '\n';
      }
    }
    if (key.back() == '/') continue;
    if (!one_file && !substitute(joined, settings, where)) return false;
    if (!add_entry(entries, key, joined)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: vorla-gen-assets UI_DIR OUTPUT.cpp [NAME=VALUE...]\n";
    return 2;
  }
  const fs::path root = argv[1];
  std::map<std::string, std::string> settings;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::cerr << "vorla-gen-assets: a setting is NAME=VALUE, not " << arg << "\n";
      return 2;
    }
    settings[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
  std::vector<Entry> entries;
  if (!build_entries(root, settings, entries)) return 1;
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].key == entries[i - 1].key) {
      std::cerr << "vorla-gen-assets: " << entries[i].key << " is listed twice\n";
      return 1;
    }
  }

  std::ostringstream out;
  out << "// Generated by vorla-gen-assets from the front-end folder; do not edit.\n"
      << "#include \"assets/embedded_assets.hpp\"\n\nnamespace vorla::assets {\nnamespace {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "constexpr std::uint8_t kData" << i << "[] = {";
    for (std::size_t j = 0; j < entries[i].compressed.size(); ++j) {
      if (j % 20 == 0) out << "\n   ";
      out << ' ' << static_cast<int>(entries[i].compressed[j]) << ',';
    }
    out << "\n};\n";
  }
  out << "constexpr host::EmbeddedAsset kTable[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "    {" << literal(entries[i].key) << ", kData" << i << ", sizeof kData" << i
        << "},\n";
  }
  out << "};\n}  // namespace\n\n"
      << "std::span<const host::EmbeddedAsset> embedded_assets() { return kTable; }\n\n"
      << "}  // namespace vorla::assets\n";

  // Written through a temporary name so an interrupted build never leaves half a table.
  const fs::path target = argv[2];
  std::error_code ec;
  const fs::path tmp = target.string() + ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) {
      std::cerr << "vorla-gen-assets: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    std::cerr << "vorla-gen-assets: cannot write " << target << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
