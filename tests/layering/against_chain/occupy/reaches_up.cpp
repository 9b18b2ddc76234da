// A fixture of the layering test: the occupancy check may not include the connection above it.
#include "desktop/connection/start_kernel.hpp"
