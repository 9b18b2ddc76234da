// AccountDevService: the base fixture of the account road's tests: the road fixture's dev service
// process, control client and folder of the test's own, without a program run or a sign-in. The
// dev service answers under two host names on its port, "127.0.0.1" and "localhost", which stand
// in for the two built-in origins; fail_origin makes one of them fail. One owner, not thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "road_fixture.hpp"

namespace vorla::desktop::testing {

class AccountDevService : public RoadFixture {
 protected:
  void SetUp() override { start_service(); }

  std::string first_origin() const { return dev_->origin(); }
  std::string second_origin() const { return "http://localhost:" + std::to_string(dev_->port()); }

  // Every non-control request with that host name fails: "close" drops the connection, "status"
  // answers `status`.
  void fail_origin(const std::string& host, const std::string& mode, int status = 503) {
    control("/__dev/origins", {{"host", host}, {"mode", mode}, {"status", status}});
  }
};

}  // namespace vorla::desktop::testing
