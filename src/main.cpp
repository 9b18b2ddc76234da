/*
 * Hands control to run_app and returns its result as the exit code.
 */
#include "desktop/app/run_app.hpp"

int main() { return vorla::desktop::run_app(); }
