// A folder for one TUN test that the script finder and the helper accept (see ReachableRoot):
// under the build's TUN test folder when that qualifies, else under the fallback folder.
#pragma once

#include <string>

#include "reachable_root.hpp"

namespace vorla::desktop::testing {

class TunTestRoot : public ReachableRoot {
 public:
  explicit TunTestRoot(const std::string& name)
      : ReachableRoot(VORLA_TUN_TEST_ROOT, VORLA_TUN_TEST_ROOT_FALLBACK, name) {}
};

}  // namespace vorla::desktop::testing
