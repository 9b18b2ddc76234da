/*
 * Hands the command line to the test harness and returns its exit code.
 */
#include "harness.hpp"

int main(int argc, char** argv) { return vorla::desktop::run_invoke_harness(argc, argv); }
