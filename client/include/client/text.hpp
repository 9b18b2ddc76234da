// The text helpers the whole program shares (Unicode white space, ASCII case folding) live in
// base/; this header keeps the client's include working for code that has not moved to them yet.
#pragma once

#include "base/ascii.hpp"        // IWYU pragma: export
#include "base/white_space.hpp"  // IWYU pragma: export
