// What a kernel configuration lets reach the root kernel: its controller must be on loopback
// behind a secret, and nothing in it may serve, read or write files outside the kernel's work
// folder, open another way to control it or set the system clock. Pure; any thread.
#pragma once

#include <yaml-cpp/yaml.h>

namespace vorla::tunhelper::config_reach {

// The parsed configuration's top-level value; true when the kernel it starts stays confined.
// May throw what yaml-cpp throws; the caller converts.
[[nodiscard]] bool confined(const YAML::Node& root);

}  // namespace vorla::tunhelper::config_reach
