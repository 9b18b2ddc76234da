// Session: the signed-in account held in memory (the content of "session.json" without its
// version key). A plain value; command bodies copy it whole under AppState's session lock.
#pragma once

#include <string>

namespace vorla::desktop {

struct Session {
  std::string api_base;  // accepted by normalize_api_base, held as it was stored
  std::string auth_data;
  std::string token;
  std::string email;
  std::string plan;
  std::string traffic;
  std::string expires;
  std::string reset_day;
  bool is_admin = false;

  friend bool operator==(const Session&, const Session&) = default;
};

}  // namespace vorla::desktop
