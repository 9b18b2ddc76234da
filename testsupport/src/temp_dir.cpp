/*
 * Makes uniquely named folders that are deleted with their owner, and reads, writes and inspects
 * files by path; a folder that cannot be made throws, while a failed read gives an empty string
 * and a failed lstat gives 0.
 */
#include "testsupport/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace vorla::testsupport {
namespace fs = std::filesystem;

namespace {

fs::path make_folder(const fs::path& parent, std::string_view prefix) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  // mkdtemp replaces the X's in place, so this string must be writable and ends up holding the
  // real name.
  std::string templ = (parent / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("cannot make a test folder in " + parent.string() + ": " +
                             std::strerror(errno));
  }
  return templ;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : path_(make_folder(fs::temp_directory_path(), prefix)) {}

TempDir::TempDir(const fs::path& parent, std::string_view prefix)
    : path_(make_folder(parent, prefix)) {}

TempDir::~TempDir() {
  std::error_code ec;
  // Entries cannot be removed from a folder without write permission, so the owner's rights come
  // back first.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  // lstat reports a symbolic link itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace vorla::testsupport
