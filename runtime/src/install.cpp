// The kernel installer: extraction from a ".gz" or ".zip" release asset (zlib, libzip) and the
// verified install, which writes a new file and renames it over the kernel's final name.
#include "runtime/install.hpp"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "base/atomic_file.hpp"
#include "runtime/sha256_stub.hpp"

namespace vorla::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kInflateChunk = 1 << 18;

// Decodes one gzip stream; members that follow the first one (as gunzip reads them) are appended.
// Truncation, a bad checksum or bytes that are no gzip member: Extract.
Result<Bytes, RuntimeError> gunzip(ByteView in) {
  if (in.empty()) return fail(RuntimeError::Extract);
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail(RuntimeError::Extract);
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);

  Bytes out;
  zs.next_in = const_cast<Bytef*>(in.data());  // zlib's API is not const-correct; it only reads
  std::size_t left = in.size();
  for (;;) {
    // avail_in is 32 bits wide; feed large inputs in slices.
    if (zs.avail_in == 0 && left > 0) {
      zs.avail_in = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
      left -= zs.avail_in;
    }
    const std::size_t had = out.size();
    out.resize(had + kInflateChunk);
    zs.next_out = out.data() + had;
    zs.avail_out = static_cast<uInt>(kInflateChunk);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(had + (kInflateChunk - zs.avail_out));
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0 && left == 0) return out;
      if (inflateReset(&zs) != Z_OK) return fail(RuntimeError::Extract);
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && left == 0) {
      return fail(RuntimeError::Extract);  // the stream ends before its trailer
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(RuntimeError::Extract);
  }
}

bool is_kernel_entry_name(std::string_view final_name) {
  return final_name == "mihomo" || final_name == "mihomo.exe" ||
         (final_name.starts_with("mihomo-") && final_name.ends_with(".exe"));
}

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

Result<Bytes, RuntimeError> unzip_kernel(ByteView in) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(in.data(), in.size(), 0, &error);
  zip_error_fini(&error);
  if (src == nullptr) return fail(RuntimeError::Extract);
  zip_error_init(&error);
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!za) {
    zip_source_free(src);  // the archive owns the source only once it opened
    return fail(RuntimeError::Extract);
  }

  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_stat_index(za.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 ||
        zip_file_get_external_attributes(za.get(), index, 0, &opsys, &attributes) != 0) {
      return fail(RuntimeError::Extract);  // an unreadable header ends the walk
    }
    std::string name = st.name;
    if (name.ends_with("/")) continue;  // a folder
    if (opsys == ZIP_OPSYS_UNIX) {
      const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
      if (type == S_IFLNK || type == S_IFDIR) continue;
    }
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    const std::size_t slash = name.rfind('/');
    const std::string_view final_name =
        slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
    if (!is_kernel_entry_name(final_name)) continue;

    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(za.get(), index, 0));
    if (!file) return fail(RuntimeError::Extract);
    Bytes out;
    if ((st.valid & ZIP_STAT_SIZE) != 0) out.reserve(static_cast<std::size_t>(st.size));
    std::uint8_t buf[1 << 16];
    for (;;) {
      // zip_fread checks the entry's CRC when it reaches the end.
      const zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
      if (n < 0) return fail(RuntimeError::Extract);
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  return fail(RuntimeError::Extract);
}


}  // namespace

std::string_view to_text(RuntimeError error) {
  switch (error) {
    case RuntimeError::Digest:
      return "Digest";
    case RuntimeError::Extract:
      return "Extract";
    case RuntimeError::Io:
      return "Io";
  }
  return "Io";
}

Result<Bytes, RuntimeError> extract_asset(std::string_view asset_name, ByteView asset) {
  try {
    if (asset_name.size() >= 3 && asset_name.ends_with(".gz")) return gunzip(asset);
    if (asset_name.size() >= 4 && asset_name.ends_with(".zip")) return unzip_kernel(asset);
  } catch (const std::exception&) {  // allocation of a large kernel
    return fail(RuntimeError::Extract);
  }
  return fail(RuntimeError::Extract);
}

Status<RuntimeError> set_unix_executable(const fs::path& path) {
  if (::chmod(path.c_str(), 0755) != 0) return fail(RuntimeError::Io);
  return {};
}

std::string_view kernel_file_name(std::string_view asset_name) {
  const bool windows =
      asset_name.find("windows") != std::string_view::npos || asset_name.ends_with(".zip");
  return windows ? "mihomo.exe" : "mihomo";
}

Result<fs::path, RuntimeError> install_verified_bytes(ByteView asset, std::string_view asset_name,
                                                      std::string_view expected_sha256,
                                                      const fs::path& destination) {
  // The digest decides before a single byte is unpacked or written.
  if (verify_sha256_bytes(asset, expected_sha256) != DigestCheck::Match) {
    return fail(RuntimeError::Digest);
  }
  auto kernel = extract_asset(asset_name, asset);
  if (!kernel) return fail(kernel.error());

  try {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec || !fs::is_directory(destination, ec)) return fail(RuntimeError::Io);

    const fs::path final_path = destination / std::string(kernel_file_name(asset_name));
    // A running kernel keeps its old inode: the new one is written beside it and renamed over the
    // name, so the file under that name is always whole and executable.
    const std::string_view text(reinterpret_cast<const char*>(kernel->data()), kernel->size());
    if (!write_file_atomic(final_path, text,
                           AtomicWrite{.mode = 0755,
                                       .exact_mode = true,
                                       .durability = Durability::DataAndName,
                                       .temp = TempFile::Unique})) {
      return fail(RuntimeError::Io);
    }
    return final_path;
  } catch (const std::exception&) {  // path and string allocation
    return fail(RuntimeError::Io);
  }
}

}  // namespace vorla::runtime
