// The desktop suites' name for testsupport::enter_own_network (testsupport/own_network.hpp).
#pragma once

#include "testsupport/own_network.hpp"

namespace vorla::desktop::testing {

using testsupport::enter_own_network;

}  // namespace vorla::desktop::testing
