// Route clean-up against scripted netstat and route programs: which rows are deleted and with
// which command lines.
#include "tunhelper/routes.hpp"

#include <gtest/gtest.h>

#include "test_root.hpp"

namespace vorla::tunhelper::routes {
namespace {

using testing::TestRoot;

// Replaces netstat and route with two shell scripts in the test's own folder, so a test decides
// which table is read and can inspect the commands that follow. Code under test finds the scripts
// through `tools`; without a call to script() neither program exists there.
struct ScriptedTools {
  explicit ScriptedTools(const char* name)
      : root(name), tools(tools::ToolPaths::in_folder(root.path())) {}
  // netstat prints `table`; route records its arguments, one line per run, and exits `status`.
  void script(const std::string& table, int route_status) const {
    testing::write_file(root / "table.txt", table);
    // The table passes through a file and cat, so its text is never subject to shell quoting.
    testing::write_file(root / "netstat", "#!/bin/sh\nexec cat '" + root / "table.txt" + "'\n",
                        0755);
    // "$*" leaves out the program name, so a logged line starts at "-n". Appending keeps one line
    // per run, in the order of the runs.
    testing::write_file(root / "route",
                        "#!/bin/sh\necho \"$*\" >> '" + root / "route.log" + "'\nexit " +
                            std::to_string(route_status) + "\n",
                        0755);
  }
  // A log that was never created reads as an empty string, so "" means route did not run.
  std::string route_log() const { return testing::read_file(root / "route.log"); }
  // Must stay declared before `tools`, whose initializer reads root.path().
  TestRoot root;
  tools::ToolPaths tools;
};

constexpr const char* kMacTable =
    "Routing tables\n"
    "\n"
    "Internet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "default            192.168.1.1        UGScg                 en0       \n"
    "0/1                198.18.0.1         UGSc                utun198       \n"
    "1                  198.18.0.1         UGSc                utun198       \n"
    "1.0.0.0            198.18.0.1         UH                  utun198       \n"
    "1.2.3.4/8          198.18.0.1         UGSc                utun198       \r\n"
    "2/7                198.18.0.1         UGSc                utun198       \n"
    "4/6                198.18.0.1         UGSc                utun198       \n"
    "8/5                198.18.0.1         UGSc                utun198       \n"
    "16/4               198.18.0.1         UGSc                utun198       \n"
    "32/3               198.18.0.1         UGSc                utun198       \n"
    "64/2               198.18.0.1         UGSc                utun198       \n"
    "128.0/1            198.18.0.1         UGSc                utun198       \r\n"
    "0/1                192.168.1.1        UGSc                    en0       \n"
    "0.0.0.0/1          198.18.0.1         UGSc                utun198       \n"
    "192.168.1          link#11            UCS                     en0      !\n"
    "224.0.0/4          link#11            UmCS                    en0      !\n";

TEST(HelperRoutes, ClearDeletesEveryOwnedRowByItsLongForm) {
  ScriptedTools t("routes-clear");
  t.script(kMacTable, 1);  // every deletion fails: the next one is still tried
  clear_our_routes(t.tools);
  EXPECT_EQ(t.route_log(),
            "-n delete 0.0.0.0/1 -ifscope utun198\n"
            "-n delete 1.0.0.0/8 -ifscope utun198\n"
            "-n delete 2.0.0.0/7 -ifscope utun198\n"
            "-n delete 4.0.0.0/6 -ifscope utun198\n"
            "-n delete 8.0.0.0/5 -ifscope utun198\n"
            "-n delete 16.0.0.0/4 -ifscope utun198\n"
            "-n delete 32.0.0.0/3 -ifscope utun198\n"
            "-n delete 64.0.0.0/2 -ifscope utun198\n"
            "-n delete 128.0.0.0/1 -ifscope utun198\n"
            "-n delete 0.0.0.0/1 -ifscope utun198\n");
}

TEST(HelperRoutes, ClearRunsNoRouteWithoutOwnedRowsOrNetstat) {
  ScriptedTools t("routes-none");
  // The last row has an owned network on utun5, so the interface alone must rule it out.
  t.script(
      "Destination Gateway Flags Netif Expire\n"
      "default 192.168.1.1 UGScg en0\n"
      "0/1 10.9.0.1 UGSc utun5\n",
      0);
  clear_our_routes(t.tools);
  EXPECT_EQ(t.route_log(), "");
  // The route script stays in place, so an empty log still shows that nothing called it.
  std::filesystem::remove(t.root / "netstat");
  clear_our_routes(t.tools);
  EXPECT_EQ(t.route_log(), "");
}

}  // namespace
}  // namespace vorla::tunhelper::routes
