// The private-file writer and the data folder's creation live in the client library, because the
// notice state written there goes through them too; this header is where desktop code finds them.
#pragma once

#include "client/private_file.hpp"  // IWYU pragma: export

namespace vorla::desktop {

using vorla::ensure_data_dir;
using vorla::read_whole_file;
using vorla::write_private_file;

}  // namespace vorla::desktop
