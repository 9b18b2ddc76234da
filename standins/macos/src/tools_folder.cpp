// Where the tools live, private copies of that folder for tests, and the content cdhash.
#include <openssl/evp.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "base/io_error.hpp"
#include "standin/macos_state.hpp"

#ifndef VORLA_MACOS_TOOLS_DIR
#error "the build passes VORLA_MACOS_TOOLS_DIR"
#endif

namespace vorla::macos_standin {

namespace fs = std::filesystem;

Result<std::string, std::string> content_cdhash(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(file.string() + ": " + last_io_error_text());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail(std::string("SHA-256 unavailable"));
  }
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return fail(file.string() + ": read failed");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // A cdhash is the SHA-256 truncated to 20 bytes.
  for (unsigned int i = 0; i < 20 && i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

fs::path built_tools_dir() { return fs::path(VORLA_MACOS_TOOLS_DIR); }

Status<std::string> make_tools_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail(to.string() + ": " + io_error_text(ec));
  for (const char* name : kToolNames) {
    const fs::path src = from / name;
    const fs::path dst = to / name;
    fs::remove(dst, ec);
    // A hard link, not a symbolic one: the tools find their state beside /proc/self/exe, which
    // names the link that was run but resolves a symbolic link to the shared original.
    if (::link(src.c_str(), dst.c_str()) != 0) {
      fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(src.string() + ": " + io_error_text(ec));
      fs::permissions(dst, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec, ec);
      if (ec) return fail(dst.string() + ": " + io_error_text(ec));
    }
  }
  return StateFile(to).write(default_mac());
}

}  // namespace vorla::macos_standin
