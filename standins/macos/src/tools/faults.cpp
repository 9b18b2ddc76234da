/*
 * Picks a planned fault inside one state update and acts it out only after that update has
 * succeeded, working from a copy. A failed update therefore prints no planned output and kills
 * nobody.
 */
#include "faults.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

namespace vorla::macos_standin::tools {
namespace {

// The planned arguments are a prefix: none match every run of the tool. The size check must come
// before std::equal, which would otherwise read past the end of args. An unset times never runs
// out.
bool matches(const ToolFault& f, std::string_view tool, const Args& args) {
  return f.tool == tool && (!f.times || *f.times > 0) && f.args.size() <= args.size() &&
         std::equal(f.args.begin(), f.args.end(), args.begin());
}

}  // namespace

std::optional<int> apply_planned_fault(std::string_view tool, const Args& args,
                                       const StateFile& state, bool log_call) {
  std::optional<ToolFault> planned;
  auto done = state.update([&](MacState& s) {
    if (log_call) s.networksetup_calls.push_back(args);
    auto it = std::find_if(s.faults.begin(), s.faults.end(),
                           [&](const ToolFault& f) { return matches(f, tool, args); });
    if (it == s.faults.end()) return log_call;
    planned = *it;
    // With times at 2, the first run leaves 1 and the second reaches 0 and erases the entry.
    // Erasing invalidates the iterator, hence the copy taken before.
    if (it->times && --*it->times == 0) s.faults.erase(it);
    return true;
  });
  if (!done) return stand_in_failure(tool, done.error());
  if (!planned) return std::nullopt;
  // The caller dies before it sees this run's answer, as when a program is killed mid-way.
  if (planned->kill_caller) ::kill(::getppid(), SIGKILL);
  print_out(planned->out);
  print_err(planned->err);
  return planned->status;
}

}  // namespace vorla::macos_standin::tools
