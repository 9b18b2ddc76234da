// The older names of the shared test folder and file helpers, for suites that have not moved to
// testsupport/temp_dir.hpp yet. Nothing new should include this.
#pragma once

#include "testsupport/temp_dir.hpp"

namespace vorla::testing {

using TestDir = testsupport::TempDir;
using testsupport::mode_of;
using testsupport::read_file;
using testsupport::write_file;

}  // namespace vorla::testing
