#include "desktop/api_error.hpp"

namespace vorla::desktop {

ClientErrorMessage handle_api_error(const ClientError& error, AppState& state) {
  ClientErrorMessage out = client_error_message(error);
  if (out.relogin) {
    // A file that cannot be deleted must not keep the user signed in in memory.
    (void)clear_session_files(state.data_dir);
    state.session.exchange(std::nullopt);
  }
  return out;
}

}  // namespace vorla::desktop
