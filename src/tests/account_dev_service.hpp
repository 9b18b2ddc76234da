// AccountDevService: the base fixture of the account road's tests: one dev service process, its
// control client and a data folder of the test's own. The dev service answers under two host
// names on its port, "127.0.0.1" and "localhost", which stand in for the two built-in origins;
// fail_origin makes one of them fail. One owner, not thread-safe.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "dev_service_process.hpp"
#include "fake_app.hpp"

namespace vorla::desktop::testing {

class AccountDevService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = vorla::testing::DevServiceProcess::start();
    ASSERT_TRUE(started) << started.error();
    dev_.emplace(std::move(started).value());
    control_.emplace("127.0.0.1", dev_->port());
    data_ = dir_.path() / "data";
  }

  std::string first_origin() const { return dev_->origin(); }
  std::string second_origin() const { return "http://localhost:" + std::to_string(dev_->port()); }

  // Every non-control request with that host name fails: "close" drops the connection, "status"
  // answers `status`.
  void fail_origin(const std::string& host, const std::string& mode, int status = 503) {
    const nlohmann::json spec = {{"host", host}, {"mode", mode}, {"status", status}};
    auto res = control_->Post("/__dev/origins", spec.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 204);
  }

  TempDir dir_;
  std::filesystem::path data_;
  std::optional<vorla::testing::DevServiceProcess> dev_;
  std::optional<httplib::Client> control_;
};

}  // namespace vorla::desktop::testing
