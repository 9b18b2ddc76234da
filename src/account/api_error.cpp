#include "desktop/account/api_error.hpp"

namespace vorla::desktop {

ClientErrorMessage handle_api_error(const ClientError& error, AppState& state) {
  ClientErrorMessage out = client_error_message(error);
  if (out.relogin) {
    // Deleting the files and dropping the session happen under one hold of the session lock, so a
    // refresh that saves "session.json" while the session is still held can't land in between and
    // leave the file behind. A file that cannot be deleted must not keep the user signed in.
    state.session.update([&](std::optional<Session>& session) {
      (void)clear_session_files(state.data_dir);
      session.reset();
    });
  }
  return out;
}

}  // namespace vorla::desktop
