// Replacing a file whole: the bytes go to a temporary file beside the target, which is renamed
// over it, so a reader sees the old content or the new one and never a part. What the writers of
// the program need differently is explicit in AtomicWrite.
//
// Thread-safe. Writers of one target through a fixed temporary name are serialised inside the
// process (a lock table keyed by the target's absolute path, as LevelDB keeps for its lock files),
// because they would otherwise write into the same temporary file; other processes are not
// excluded (the program runs once per user, the helper once per machine).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.hpp"

namespace vorla {

enum class TempFile {
  // "<target>.tmp", opened without following a link and truncated when present. The private
  // state files of the desktop program are written this way.
  ReuseFixed,
  // "<target>.tmp", a leftover removed first and the file created exclusively, so that a link put
  // in its place (hard or symbolic) can never carry the write elsewhere: the root helper's files.
  FreshFixed,
  // "." + the target's name + ".partial-XXXXXX" beside it, created exclusively: for targets that
  // several processes may replace at once (the installed kernel, the stand-ins' state).
  Unique,
};

enum class Durability {
  None,         // the rename alone: files that must never be torn but may be lost in a crash
  Data,         // the temporary file is forced to the device before the rename
  DataAndName,  // and the folder after it, so that the new name survives a crash as well
};

struct AtomicWrite {
  mode_t mode = 0600;
  // Set through the descriptor before any byte is written (no umask, no wider mode kept from a
  // leftover temporary file); else the mode is the creation mode under the umask. A Unique
  // temporary file always gets the exact mode.
  bool exact_mode = true;
  Durability durability = Durability::Data;
  TempFile temp = TempFile::ReuseFixed;
  // After a failure the temporary file is removed unless this is set (a fixed name is then
  // truncated by the next write).
  bool keep_temp_on_failure = false;
};

// Called with the temporary file's path once all bytes are written (and synced, as durability
// asks), just before it replaces the target: a check of the new content where the caller cannot
// change it any more (the helper checks a new helper's signature there). 0 lets the rename
// happen; an errno value stops the write and is returned, the target left as it was. A check that
// throws stops it with ECANCELED.
using BeforeRename = std::function<int(const std::filesystem::path& temp)>;

// Writes `bytes` to `target` as described above; the error is the errno value of the step that
// failed. The old content stays in place until the rename.
[[nodiscard]] Status<int> write_file_atomic(const std::filesystem::path& target,
                                            std::string_view bytes, const AtomicWrite& how,
                                            const BeforeRename& before_rename = {});

// Writes all bytes to a descriptor, continuing after short writes and EINTR; 0 or the errno value.
[[nodiscard]] int write_all_fd(int fd, std::string_view bytes);

}  // namespace vorla
