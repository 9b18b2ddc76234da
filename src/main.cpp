#include "desktop/run_app.hpp"

int main() { return vorla::desktop::run_app(); }
