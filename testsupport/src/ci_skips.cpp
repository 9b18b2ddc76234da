// Linked into every test suite (vorla_add_test_suite). CI machines have what every test asks for
// (root, network namespaces, a folder uid 65534 can reach, free ports), so there a test that
// skips itself hides a failure: with CI set to true (or 1 or yes) a skip fails the test. It is
// decided when the suite runs, not when it is built, so a build configured elsewhere behaves the
// same under CI.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace {

bool under_ci() {
  const char* value = std::getenv("CI");
  if (value == nullptr) return false;
  std::string v(value);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true" || v == "1" || v == "yes";
}

class SkipFailsUnderCi : public ::testing::EmptyTestEventListener {
  // End events reach this listener before the result printer, so the test is reported failed.
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result() != nullptr && info.result()->Skipped()) {
      ADD_FAILURE() << "a test that skips itself fails under CI, where all it needs is there";
    }
  }
};

[[maybe_unused]] const bool registered = [] {
  if (under_ci()) ::testing::UnitTest::GetInstance()->listeners().Append(new SkipFailsUnderCi);
  return true;
}();

}  // namespace
