// The subscription prefetch. Not built yet: nothing is fetched ahead, and a connect would fetch
// the subscription itself.
#include "desktop/proxy_hooks.hpp"

namespace vorla::desktop {

void start_prefetch(AppState&) {}

}  // namespace vorla::desktop
