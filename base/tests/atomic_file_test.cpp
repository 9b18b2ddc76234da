// write_file_atomic under each of its options: the target holds the old or the new bytes, never a
// part; a link in the temporary file's place never carries the write elsewhere.
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <string>

#include "testsupport/temp_dir.hpp"

namespace vorla {
namespace {

namespace fs = std::filesystem;
using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// The mask can be read only by setting it, so it is put back at once. It belongs to the whole
// process: a file another thread creates between the two calls would get the 022 mask.
mode_t current_umask() {
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

// Each row prepares a fresh folder, writes "new" to "f" and then looks at the target, the
// temporary name, the bystander file "victim" and the number of entries.
TEST(WriteFileAtomic, Table) {
  const AtomicWrite private_file{};
  const AtomicWrite helper_file{.mode = 0644, .durability = Durability::DataAndName,
                                .temp = TempFile::FreshFixed};
  const AtomicWrite kernel{.mode = 0755, .durability = Durability::DataAndName,
                           .temp = TempFile::Unique};
  // Without exact_mode the umask still applies: under 022 the expected mode is 0666 & ~022, which
  // is 0644.
  const AtomicWrite public_file{.mode = 0666, .exact_mode = false,
                                .durability = Durability::None};
  AtomicWrite keeps_temp = private_file;
  keeps_temp.keep_temp_on_failure = true;
  // The check sees the whole new content, with its final mode, under the temporary name.
  std::string checked_name;
  std::string checked_bytes;
  unsigned checked_mode = 0;
  // Only one row uses this check. What it records outlives the loop and is compared after it.
  const BeforeRename accept = [&](const fs::path& temp) {
    checked_name = temp.filename().string();
    checked_bytes = read_file(temp);
    checked_mode = mode_of(temp);
    return 0;
  };
  // The value a check returns becomes the error of the write, so this row expects EPERM.
  const BeforeRename refuse = [](const fs::path&) { return EPERM; };
  // The exception must not leave write_file_atomic; the row expects it to come back as ECANCELED.
  const BeforeRename throws = [](const fs::path&) -> int { throw std::bad_alloc(); };

  struct Row {
    const char* name;
    std::function<void(const TempDir&)> before;  // the folder before the write
    // A reference, so the option sets above have to outlive the rows.
    const AtomicWrite& how;
    int error;                 // 0: written
    // Target and mode are compared only when "f" is a regular file. Rows that make "f" a folder,
    // so that the rename fails, leave them as "" and 0.
    std::string target;        // its content afterwards
    unsigned mode;             // its mode afterwards
    bool temp_left;            // "f.tmp" still there
    BeforeRename check = {};
  } rows[] = {
      {"new file", [](const TempDir&) {}, private_file, 0, "new", 0600, false},
      {"a wider leftover is narrowed",
       [](const TempDir& d) {
         write_file(d / "f", "old");
         write_file(d / "f.tmp", "stale");
         ::chmod((d / "f.tmp").c_str(), 0666);
       },
       private_file, 0, "new", 0600, false},
      {"symlink at the temporary name is refused",
       [](const TempDir& d) {
         write_file(d / "f", "old");
         // The link leads to a file that exists, so following it would succeed and overwrite
         // "victim". The refusal leaves the link itself in place, which is why temp_left is true.
         fs::create_symlink(d / "victim", d / "f.tmp");
       },
       private_file, ELOOP, "old", 0666 & ~current_umask(), true},
      {"symlink at the temporary name is replaced",
       [](const TempDir& d) { fs::create_symlink(d / "victim", d / "f.tmp"); }, helper_file, 0,
       "new", 0644, false},
      {"hard link at the temporary name is replaced",
       [](const TempDir& d) { fs::create_hard_link(d / "victim", d / "f.tmp"); }, helper_file, 0,
       "new", 0644, false},
      {"folder at the temporary name",
       [](const TempDir& d) {
         write_file(d / "f", "old");
         // A folder cannot be opened for writing, so the write stops before any rename and the
         // folder stays.
         fs::create_directory(d / "f.tmp");
       },
       private_file, EISDIR, "old", 0666 & ~current_umask(), true},
      {"unique temporary name, exact mode", [](const TempDir&) {}, kernel, 0, "new", 0755, false},
      {"creation mode under the umask", [](const TempDir&) {}, public_file, 0, "new",
       0666 & ~current_umask(), false},
      {"failed rename removes the temporary file",
       [](const TempDir& d) { write_file(d / "f/inside", "x"); }, private_file, EISDIR, "", 0,
       false},
      {"failed rename may keep it", [](const TempDir& d) { write_file(d / "f/inside", "x"); },
       keeps_temp, EISDIR, "", 0, true},
      {"accepted by the check before the rename",
       [](const TempDir& d) { write_file(d / "f", "old"); }, kernel, 0, "new", 0755, false, accept},
      {"refused by the check: the old file stays, the new one goes",
       [](const TempDir& d) { write_file(d / "f", "old"); }, kernel, EPERM, "old",
       0666 & ~current_umask(), false, refuse},
      {"a check that throws refuses", [](const TempDir& d) { write_file(d / "f", "old"); },
       helper_file, ECANCELED, "old", 0666 & ~current_umask(), false, throws},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir / "victim", "untouched");
    row.before(dir);
    const Status<int> written = write_file_atomic(dir / "f", "new", row.how, row.check);
    // Status carries no error number on success, so 0 stands for it in the table.
    EXPECT_EQ(written.ok() ? 0 : written.error(), row.error);
    if (fs::is_regular_file(dir / "f")) {
      EXPECT_EQ(read_file(dir / "f"), row.target);
      EXPECT_EQ(mode_of(dir / "f"), row.mode);
    }
    // symlink_status looks at the name itself rather than where it leads, so a link left behind
    // counts by its own presence.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / "f.tmp")), row.temp_left);
    // Shared by the symlink and hard link rows: a write through either would show up here.
    EXPECT_EQ(read_file(dir / "victim"), "untouched");
    // The count also catches leftovers under a unique name, which the look at "f.tmp" would miss.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u + (row.temp_left ? 1u : 0u));  // "f", "victim", the kept temporary file
  }
  // Recorded by the accepting row, whose options ask for a unique name. The mode compared below
  // shows that 0755 was already set before the rename.
  EXPECT_TRUE(checked_name.starts_with(".f.partial-")) << checked_name;
  EXPECT_EQ(checked_bytes, "new");
  EXPECT_EQ(checked_mode, 0755u);
}

}  // namespace
}  // namespace vorla
