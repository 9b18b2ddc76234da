// Build-time generator of the carried data: the deterministic gzip of the kernel, the stand-in geo
// files, and the header with the built-in baseline, the geo manifest and the files' digests.
//
//   vorla-carried-gen gzip IN OUT
//   vorla-carried-gen geo NAME SIZE OUT
//   vorla-carried-gen emit ARCHIVE GEOIP GEOSITE PATTERN KERNEL_ORIGIN GEO_ORIGIN HEADER BASELINE
//                     MANIFEST
//
// Outputs are replaced only when their content changes, so an unchanged kernel rebuilds nothing.
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

constexpr const char* kArchiveName = "mihomo-darwin-arm64-v1.19.33.gz";
constexpr const char* kZeroDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

std::optional<Bytes> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

bool write_if_changed(const fs::path& path, const Bytes& data) {
  if (auto old = read_file(path); old && *old == data) return true;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out.flush()) return false;
  }
  fs::rename(temp, path, ec);
  return !ec;
}

bool write_if_changed(const fs::path& path, const std::string& text) {
  return write_if_changed(path, Bytes(text.begin(), text.end()));
}

std::string sha256_hex(const Bytes& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// gzip with a fixed header: no file name, modification time 0, operating system "Unix", so the
// archive's digest depends only on the kernel's bytes.
std::optional<Bytes> gzip_deterministic(const Bytes& in) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  gz_header header{};
  header.os = 3;
  deflateSetHeader(&zs, &header);
  Bytes out(deflateBound(&zs, in.size()) + 64);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Stand-in geo data: a line saying what the file is, then a fixed pseudo-random stream
// (xorshift64*, seeded from the name), cut to the exact size.
Bytes stand_in_geo(const std::string& name, std::uint64_t size) {
  const std::string banner =
      "VORLA STAND-IN " + name + ": generated build data, not a real geo database.\n";
  Bytes out(banner.begin(), banner.end());
  std::uint64_t state = 1469598103934665603ull;
  for (unsigned char c : name) state = (state ^ c) * 1099511628211ull;
  out.reserve(size);
  while (out.size() < size) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const std::uint64_t word = state * 2685821657736338717ull;
    for (int i = 0; i < 8 && out.size() < size; ++i) {
      out.push_back(static_cast<unsigned char>(word >> (8 * i)));
    }
  }
  out.resize(size);
  return out;
}

std::string cxx_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string baseline_text(const std::string& pattern, const std::string& darwin_arm64_digest) {
  struct Row {
    const char* os;
    const char* arch;
    const char* ext;
  };
  const Row rows[] = {{"windows", "amd64", "zip"}, {"windows", "arm64", "zip"},
                      {"darwin", "amd64", "gz"},   {"darwin", "arm64", "gz"},
                      {"linux", "amd64", "gz"},    {"linux", "arm64", "gz"}};
  std::ostringstream s;
  s << "{\n"
    << "  \"tag\": \"v1.19.33\",\n"
    << "  \"locked_on\": \"2026-10-28\",\n"
    << "  \"locked_tz\": \"Asia/Hong_Kong\",\n"
    << "  \"repo\": \"MetaCubeX/mihomo\",\n"
    << "  \"integrity\": \"github_release_asset_digest\",\n"
    << "  \"amd64_policy\": \"default_asset_only\",\n"
    << "  \"download_url_pattern\": \"" << pattern << "\",\n"
    << "  \"assets\": [\n";
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const std::string name =
        std::string("mihomo-") + r.os + "-" + r.arch + "-v1.19.33." + r.ext;
    // Only the archive this build carries has a digest we know; the other rows can never match.
    const std::string digest = name == kArchiveName ? darwin_arm64_digest : kZeroDigest;
    s << "    {\n"
      << "      \"os\": \"" << r.os << "\",\n"
      << "      \"arch\": \"" << r.arch << "\",\n"
      << "      \"name\": \"" << name << "\",\n"
      << "      \"sha256\": \"" << digest << "\"\n"
      << "    }" << (i + 1 < std::size(rows) ? "," : "") << "\n";
  }
  s << "  ]\n}\n";
  return s.str();
}

struct GeoInfo {
  std::string name;
  std::uint64_t bytes;
  std::string sha256;
  std::string why;
};

std::string manifest_text(const GeoInfo (&files)[2], bool stand_in) {
  std::ostringstream s;
  s << "{\n"
    << "  \"mihomo\": \"v1.19.33\",\n";
  if (stand_in) {
    s << "  \"source\": \"stand-in data generated by the build: deterministic pseudo-random bytes "
         "of the pinned sizes, not real geo databases\",\n"
      << "  \"release\": \"stand-in\",\n";
  } else {
    s << "  \"source\": \"geo databases supplied to the build by the packager\",\n"
      << "  \"release\": \"packaged\",\n";
  }
  s << "  \"published_at\": \"2026-10-28\",\n"
    << "  \"path\": \"the kernel folder, next to config.yaml\",\n"
    << "  \"files\": [\n";
  for (int i = 0; i < 2; ++i) {
    s << "    {\n"
      << "      \"name\": \"" << files[i].name << "\",\n"
      << "      \"bytes\": " << files[i].bytes << ",\n"
      << "      \"sha256\": \"" << files[i].sha256 << "\",\n"
      << "      \"why\": \"" << files[i].why << "\"\n"
      << "    }" << (i == 0 ? "," : "") << "\n";
  }
  s << "  ]\n}\n";
  return s.str();
}

int fail(const std::string& message) {
  std::cerr << "vorla-carried-gen: " << message << "\n";
  return 1;
}

int run_emit(char** a) {
  const fs::path archive = a[0], geoip = a[1], geosite = a[2];
  const std::string pattern = a[3], kernel_origin = a[4], geo_origin = a[5];
  const fs::path header = a[6], baseline_out = a[7], manifest_out = a[8];

  auto archive_bytes = read_file(archive);
  auto geoip_bytes = read_file(geoip);
  auto geosite_bytes = read_file(geosite);
  if (!archive_bytes || !geoip_bytes || !geosite_bytes) return fail("cannot read carried files");
  const std::string archive_digest = sha256_hex(*archive_bytes);

  const GeoInfo geo[2] = {
      {"geoip.metadb", geoip_bytes->size(), sha256_hex(*geoip_bytes),
       "GeoIP database (MMDB) that the kernel's GEOIP rules read from its working folder; the "
       "helper stages it only after its size and SHA-256 match"},
      {"geosite.dat", geosite_bytes->size(), sha256_hex(*geosite_bytes),
       "domain-list database that the kernel's GEOSITE rules read from its working folder; the "
       "helper stages it only after its size and SHA-256 match"}};

  const std::string baseline = baseline_text(pattern, archive_digest);
  const std::string manifest = manifest_text(geo, geo_origin == "stand-in");
  const fs::path paths[2] = {geoip, geosite};

  std::ostringstream h;
  h << "// Generated by vorla-carried-gen at build time; do not edit.\n"
    << "// The carried kernel archive and geo files: names, sizes, digests, build paths, the\n"
    << "// built-in kernel baseline and the geo manifest. Constants only; any thread.\n"
    << "#pragma once\n\n#include <cstdint>\n#include <string_view>\n\n"
    << "namespace vorla::carried {\n\n"
    << "// \"stand-in\" (the build's own kernel) or \"packaged\" (the archive given to the build).\n"
    << "inline constexpr std::string_view kKernelOrigin = " << cxx_string(kernel_origin) << ";\n"
    << "inline constexpr bool kKernelIsStandIn = " << (kernel_origin == "stand-in" ? "true" : "false")
    << ";\n"
    << "// \"stand-in\" (generated geo files) or \"packaged\".\n"
    << "inline constexpr std::string_view kGeoOrigin = " << cxx_string(geo_origin) << ";\n\n"
    << "inline constexpr std::string_view kKernelArchiveName = " << cxx_string(kArchiveName) << ";\n"
    << "inline constexpr std::uint64_t kKernelArchiveBytes = " << archive_bytes->size() << "u;\n"
    << "inline constexpr std::string_view kKernelArchiveSha256 = " << cxx_string(archive_digest)
    << ";\n"
    << "// Where the build wrote the archive (for tests and bundle assembly).\n"
    << "inline constexpr std::string_view kKernelArchivePath = "
    << cxx_string(fs::absolute(archive).string()) << ";\n\n"
    << "struct CarriedGeoFile {\n  std::string_view name;\n  std::uint64_t bytes;\n"
    << "  std::string_view sha256;\n  std::string_view path;  // the build's copy\n};\n\n"
    << "// In manifest order: \"geoip.metadb\", then \"geosite.dat\".\n"
    << "inline constexpr CarriedGeoFile kGeoFiles[2] = {\n";
  for (int i = 0; i < 2; ++i) {
    h << "    {" << cxx_string(geo[i].name) << ", " << geo[i].bytes << "u, "
      << cxx_string(geo[i].sha256) << ",\n     " << cxx_string(fs::absolute(paths[i]).string())
      << "},\n";
  }
  h << "};\n\n"
    << "inline constexpr std::string_view kDownloadUrlPattern = " << cxx_string(pattern) << ";\n\n"
    << "// The built-in kernel baseline (JSON, ends with a line feed).\n"
    << "inline constexpr std::string_view kBaselineText = R\"vorla_json(" << baseline
    << ")vorla_json\";\n\n"
    << "// The built-in geo manifest (JSON, ends with a line feed).\n"
    << "inline constexpr std::string_view kGeoManifestText = R\"vorla_json(" << manifest
    << ")vorla_json\";\n\n"
    << "}  // namespace vorla::carried\n";

  if (!write_if_changed(baseline_out, baseline) || !write_if_changed(manifest_out, manifest) ||
      !write_if_changed(header, h.str())) {
    return fail("cannot write the generated files");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "gzip" && argc == 4) {
      auto in = read_file(argv[2]);
      if (!in) return fail(std::string("cannot read ") + argv[2]);
      auto out = gzip_deterministic(*in);
      if (!out) return fail("gzip failed");
      return write_if_changed(argv[3], *out) ? 0 : fail(std::string("cannot write ") + argv[3]);
    }
    if (cmd == "geo" && argc == 5) {
      const Bytes data = stand_in_geo(argv[2], std::strtoull(argv[3], nullptr, 10));
      return write_if_changed(argv[4], data) ? 0 : fail(std::string("cannot write ") + argv[4]);
    }
    if (cmd == "emit" && argc == 11) return run_emit(argv + 2);
    return fail("usage: gzip IN OUT | geo NAME SIZE OUT | emit ARCHIVE GEOIP GEOSITE PATTERN "
                "KERNEL_ORIGIN GEO_ORIGIN HEADER BASELINE MANIFEST");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
