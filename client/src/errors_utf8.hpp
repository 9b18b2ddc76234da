// The UTF-8 helpers live in base/utf8.hpp; this internal header keeps the client's include
// working for files that have not moved to it yet.
#pragma once

#include "base/utf8.hpp"         // IWYU pragma: export
#include "base/white_space.hpp"  // IWYU pragma: export
