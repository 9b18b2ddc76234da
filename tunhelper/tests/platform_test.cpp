#include "tunhelper/platform.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/unique_fd.hpp"
#include "test_root.hpp"

namespace vorla::tunhelper::platform {
namespace {

constexpr uid_t kUser = 65534;

// A peer of another user connects and waits; the daemon's view of it is taken, first while it
// runs, then once it is gone.
TEST(HelperPlatform, IdentifiesAConnectedPeerWhileItRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "a peer of another user needs root";
  testing::ReachableRoot root("platform");
  ASSERT_FALSE(root.path().empty()) << root.error();
  const std::string path = root / "peer.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(release[1]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    char c;
    ssize_t ignored = ::read(release[0], &c, 1);  // until the test lets it go
    (void)ignored;
    ::_exit(0);
  }
  ::close(release[0]);
  UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(conn);
  std::vector<std::string> asked;
  auto file_cdhash = [&](const std::string& exe) -> std::optional<std::string> {
    asked.push_back(exe);
    return std::string("c0ffee");
  };

  auto other = identify_peer(conn.get(), kUser + 1, file_cdhash);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->uid, kUser);
  EXPECT_EQ(other->cdhash, "");  // not the recorded user: no signature is read
  EXPECT_TRUE(asked.empty());
  auto peer = identify_peer(conn.get(), kUser, file_cdhash);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->pid, child);
  EXPECT_EQ(peer->path, process_executable(::getpid()).value());  // the child runs this binary
  EXPECT_EQ(peer->cdhash, "c0ffee");
  EXPECT_EQ(asked, std::vector<std::string>{peer->path});

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  // Gone and collected: its pid may name another process by now.
  EXPECT_FALSE(identify_peer(conn.get(), kUser, file_cdhash).has_value());
}

TEST(HelperPlatform, NoPeerNoIdentity) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(identify_peer(fd.get(), 501, {}).has_value());
}

}  // namespace
}  // namespace vorla::tunhelper::platform
