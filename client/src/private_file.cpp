/*
 * Writes files through write_file_atomic, creates the data directory and reads files back whole.
 * Both writers pass through write_whole and differ just in the AtomicWrite settings they hand it.
 * No state is kept between calls, and failures come back as error text. The directory and read
 * functions also turn an exception, such as a failed allocation, into the ENOMEM text.
 */
#include "client/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

namespace vorla {
namespace {

// The private state files: mode 0600 from the first byte, forced to the device before the
// rename. A failure leaves "<target>.tmp" behind, and the next write truncates and renames it.
constexpr AtomicWrite kPrivateFile{.mode = 0600,
                                   .exact_mode = true,
                                   .durability = Durability::Data,
                                   .temp = TempFile::ReuseFixed,
                                   .keep_temp_on_failure = true};
// Files that are not private but must never be seen half-written: the usual mode, no sync.
constexpr AtomicWrite kWholeFile{.mode = 0666,
                                 .exact_mode = false,
                                 .durability = Durability::None,
                                 .temp = TempFile::ReuseFixed,
                                 .keep_temp_on_failure = true};

Status<std::string> write_whole(const std::filesystem::path& target, std::string_view bytes,
                                const AtomicWrite& how) {
  const Status<int> written = write_file_atomic(target, bytes, how);
  if (!written) return fail(io_error_text(written.error()));
  return {};
}

}  // namespace

Status<std::string> write_private_file(const std::filesystem::path& target,
                                       std::string_view bytes) {
  return write_whole(target, bytes, kPrivateFile);
}

Status<std::string> replace_file_whole(const std::filesystem::path& target,
                                       std::string_view bytes) {
  return write_whole(target, bytes, kWholeFile);
}

// Only the last component is made with mode 0700; missing parents come from create_directories
// with its default permissions. An existing directory counts as success and keeps the mode it has.
Status<std::string> ensure_data_dir(const std::filesystem::path& dir) {
  try {
    std::error_code ec;
    std::filesystem::path d = dir;
    if (!d.has_filename()) d = d.parent_path();  // "folder/" names the folder itself
    // "folder" has an empty parent and "/" is its own parent, so neither has anything above it to
    // create.
    const auto parent = d.parent_path();
    if (!parent.empty() && parent != d) {
      std::filesystem::create_directories(parent, ec);
      if (ec) return fail(io_error_text(ec));
    }
    if (::mkdir(d.c_str(), 0700) == 0) return {};
    // Saved first because stat may overwrite errno. stat follows links, so a link to a directory
    // is accepted, while a plain file of that name reports EEXIST.
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(io_error_text(err));
  } catch (const std::exception&) {
    return fail(io_error_text(ENOMEM));
  }
}

Result<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  try {
    int raw = -1;
    do {
      raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return fail(last_io_error_text());
    UniqueFd fd(raw);
    std::string out;
    char buf[16384];
    for (;;) {
      // A read may return fewer bytes than asked for, so only 0 means the end. An empty file
      // therefore gives an empty string, not an error.
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_io_error_text());
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  } catch (const std::exception&) {
    return fail(io_error_text(ENOMEM));
  }
}

}  // namespace vorla
