// The single-instance lock: a second holder in the same process or in another process is turned
// away; the lock is free again once the holder is gone.
#include "desktop/shell/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_app.hpp"

namespace vorla::desktop {
namespace {

bool already_running(const Result<InstanceLock, InstanceLockError>& r) {
  return !r && std::holds_alternative<AlreadyRunning>(r.error());
}

// Asks from a forked child (a fork copies the in-process table, so it must look at the record
// lock itself) whether another process holds the lock file: 1 held, 0 free, 2 error.
int held_for_other_process(const std::filesystem::path& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open((dir / kInstanceLockFileName).c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(2);
    ::_exit(probe.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLock, SecondHolderIsTurnedAwayUntilTheFirstIsGone) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "data";
  {
    auto first = InstanceLock::acquire(dir);
    ASSERT_TRUE(first);
    EXPECT_TRUE(already_running(InstanceLock::acquire(dir)));        // same process
    EXPECT_TRUE(already_running(InstanceLock::acquire(dir / ".")));  // same folder, other spelling
    EXPECT_EQ(held_for_other_process(dir), 1);
  }
  EXPECT_EQ(held_for_other_process(dir), 0);
  EXPECT_TRUE(InstanceLock::acquire(dir));
}

TEST(InstanceLock, UnusableFolderIsAnError) {
  auto r = InstanceLock::acquire("/proc/self/no-such-folder/data");
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<std::string>(r.error()));
  EXPECT_NE(std::get<std::string>(r.error()).find("(os error"), std::string::npos);
}

}  // namespace
}  // namespace vorla::desktop
