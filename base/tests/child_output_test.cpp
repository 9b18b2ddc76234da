// Draining a child's two pipes: both streams whole, however they interleave and however much of
// each there is (more than a pipe buffer of each at once would deadlock a one-pipe-at-a-time
// reader), also from descriptors left non-blocking.
#include "base/child_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "testsupport/test_process.hpp"

namespace vorla {
namespace {

using testsupport::Stream;
using testsupport::TestProcess;

TEST(DrainChildOutput, Table) {
  struct Row {
    const char* name;
    std::string script;
    bool non_blocking;
    std::size_t out_bytes;
    std::size_t err_bytes;
  } rows[] = {
      {"nothing", "true", false, 0, 0},
      {"only stdout", "printf abc", false, 3, 0},
      {"interleaved", "printf o; printf e >&2; printf o; printf e >&2", false, 2, 2},
      {"more than a pipe buffer on both", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2",
       false, 300000, 300000},
      {"stderr first, non-blocking", "head -c 200000 /dev/zero >&2; sleep 0.2; printf x", true, 1,
       200000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto child = TestProcess::start(
        {.argv = {"/bin/sh", "-c", row.script}, .out = Stream::pipe(), .err = Stream::pipe()});
    ASSERT_TRUE(child) << child.error();
    if (row.non_blocking) {
      for (int fd : {child->stdout_fd(), child->stderr_fd()}) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
    }
    Result<ChildOutput, int> output = drain_child_output(child->stdout_fd(), child->stderr_fd());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->out.size(), row.out_bytes);
    EXPECT_EQ(output->err.size(), row.err_bytes);
    EXPECT_EQ(child->wait(), 0);
  }
}

}  // namespace
}  // namespace vorla
