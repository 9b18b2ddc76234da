/*
 * Builds the path of an application's data folder under the user's home; it neither creates the
 * folder nor checks that it exists.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "host/app.hpp"

namespace vorla::host {

Result<std::filesystem::path, std::string> app_data_dir_for(std::string_view identifier) {
  std::filesystem::path home;
  // An empty HOME counts as unset, so the account record is asked next.
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return fail(std::string("unable to determine the home folder"));
  }
  return home / "Library" / "Application Support" / std::string(identifier);
}

}  // namespace vorla::host
