// One read of the socket table answers for every port, as port_in_use would; a mixed port state
// the caller already knows spares clear_stale_pid_files a read of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "desktop/process/kernel_paths.hpp"
#include "desktop/process/process_waits.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using vorla::testsupport::read_file;
using vorla::testsupport::TempDir;
using vorla::testsupport::write_file;

// A netstat of the test's own: it notes each run in "runs" beside it, then prints `table` and
// exits with `status`.
ToolPaths netstat_script(const TempDir& dir, const std::string& table, int status = 0) {
  const fs::path script = dir / "netstat";
  write_file(script, "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs\"\ncat <<'TABLE'\n" + table +
                         "TABLE\nexit " + std::to_string(status) + "\n");
  ::chmod(script.c_str(), 0755);
  ToolPaths tools;
  tools.netstat = script;
  tools.ps = dir / "no-ps";
  return tools;
}

std::size_t runs(const TempDir& dir) {
  const std::string text = read_file(dir / "runs");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(PortTable, OneReadAnswersEveryPort) {
  TempDir dir;
  const ToolPaths tools = netstat_script(
      dir,
      "Active Internet connections (including servers)\n"
      "Proto Recv-Q Send-Q  Local Address          Foreign Address        (state)\n"
      "tcp4       0      0  127.0.0.1.7899         *.*                    LISTEN\n"
      "tcp46      0      0  *.9090                 *.*                    LISTEN\n"
      "tcp4       0      0  127.0.0.1.33210        127.0.0.1.50000        ESTABLISHED\n");
  const PortTable table = PortTable::read(tools);
  struct Row {
    std::uint16_t port;
    bool taken;
  };
  for (const Row& row : {Row{7899, true}, Row{9090, true}, Row{33210, false}, Row{17899, false}}) {
    SCOPED_TRACE(row.port);
    EXPECT_EQ(table.in_use(row.port), row.taken);
    EXPECT_EQ(port_in_use(row.port, tools), row.taken);
  }
  EXPECT_EQ(runs(dir), 1u + 4u) << "one run for the table, one for each port_in_use";
}

TEST(PortTable, WithoutUsableOutputEveryPortIsTaken) {
  TempDir dir;
  const PortTable table = PortTable::read(netstat_script(dir, "", 1));
  EXPECT_TRUE(table.in_use(7899));
  EXPECT_TRUE(table.in_use(33210));
}

TEST(PortTable, AKnownPortStateIsUsedInsteadOfARead) {
  TempDir dir;
  // Run, this netstat would fail, which counts as taken and keeps the files.
  const ToolPaths tools = netstat_script(dir, "", 1);
  auto pid_file_with_gone_pid = [&] {
    fs::create_directories(kernel_paths(dir.path()).dir);
    write_file(kernel_paths(dir.path()).pid_file, "2147483646");  // far above any pid in use
  };
  pid_file_with_gone_pid();
  clear_stale_pid_files(dir.path(), tools, PortState::Taken, dir / "helper-kernel");
  EXPECT_TRUE(fs::exists(kernel_paths(dir.path()).pid_file)) << "a taken port keeps the files";
  clear_stale_pid_files(dir.path(), tools, PortState::Free, dir / "helper-kernel");
  EXPECT_FALSE(fs::exists(kernel_paths(dir.path()).pid_file));
  EXPECT_EQ(runs(dir), 0u);
}

}  // namespace
}  // namespace vorla::desktop
