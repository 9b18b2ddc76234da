#include "testsupport/standin_tools.hpp"

#include <unistd.h>

#include <system_error>

#ifndef VORLA_MACOS_STANDIN_PROGRAM
#error "the build passes VORLA_MACOS_STANDIN_PROGRAM"
#endif

namespace vorla::testsupport {
namespace fs = std::filesystem;

fs::path standin_program() { return fs::path(VORLA_MACOS_STANDIN_PROGRAM); }

Result<StandinTools, std::string> StandinTools::make(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(dir.string() + ": " + ec.message());
  // A hard link, not a symbolic one: the tools find their state beside /proc/self/exe, which
  // names the link that was run but resolves a symbolic link to the program itself.
  fs::path source = standin_program();
  for (const char* name : macos_standin::kToolNames) {
    const fs::path tool = dir / name;
    fs::remove(tool, ec);
    if (::link(source.c_str(), tool.c_str()) != 0) {
      fs::copy_file(source, tool, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("copy " + source.string() + " to " + tool.string() + ": " + ec.message());
      fs::permissions(tool,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec,
                      ec);
      if (ec) return fail(tool.string() + ": " + ec.message());
    }
    source = tool;  // the other names link within the folder
  }
  if (auto written = macos_standin::StateFile(dir).write(macos_standin::default_mac()); !written) {
    return fail(written.error());
  }
  return StandinTools(dir);
}

}  // namespace vorla::testsupport
