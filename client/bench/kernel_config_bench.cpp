// vorla-bench-kernel-config: a 10k-node subscription to its kernel configuration text
// (write_kernel_config: read, checks, group choice, overlay, write) as a ratio to a bare parse and
// emit of the same text with libyaml alone (its parser's events fed straight to its emitter),
// both measured in the same run, alternating. A benchmark to run by hand, not a test.
//
//   vorla-bench-kernel-config [RUNS] [NODES]     (default 15 runs of each, 10000 nodes)
//
// Prints the median and best time of each, the ratio of the medians (goal: at most 1.5), and for
// the record our reader and writer alone; then, for scripts/bench,
//   ROW kernel_config ms MEDIAN MIN MAX FLOOR_MEDIAN FLOOR_MIN FLOOR_MAX
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../tests/subscription_text.hpp"
#include "client/kernel_config.hpp"
#include "client/yaml.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int write_to_string(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// libyaml alone: every event of the parser handed to the emitter.
std::size_t bare_parse_emit(const std::string& text) {
  yaml_parser_t parser;
  yaml_emitter_t emitter;
  yaml_parser_initialize(&parser);
  yaml_emitter_initialize(&emitter);
  std::string out;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_emitter_set_output(&emitter, write_to_string, &out);
  yaml_emitter_set_unicode(&emitter, 1);
  yaml_emitter_set_width(&emitter, -1);
  bool done = false;
  while (!done) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      std::fprintf(stderr, "libyaml parse failed: %s\n", parser.problem);
      std::exit(1);
    }
    done = event.type == YAML_STREAM_END_EVENT;
    if (!yaml_emitter_emit(&emitter, &event)) {  // takes the event, also on failure
      std::fprintf(stderr, "libyaml emit failed: %s\n", emitter.problem);
      std::exit(1);
    }
  }
  yaml_emitter_delete(&emitter);
  yaml_parser_delete(&parser);
  return out.size();
}

std::size_t ours(const std::string& text, const std::string& node) {
  auto built = vorla::kernel_config::write_kernel_config(text, "rule", node, "bench-secret",
                                                         "127.0.0.1:9090");
  if (!built) {
    std::fprintf(stderr, "write_kernel_config failed: %s\n", built.error().c_str());
    std::exit(1);
  }
  return built->text.size();
}

std::size_t parse_only(const std::string& text) {
  auto doc = vorla::yaml::parse(text);
  if (!doc) std::exit(1);
  return doc->size();
}

struct Figures {
  double median_ms = 0;
  double best_ms = 0;
  double worst_ms = 0;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front(), ms.back()};
}

double time_ms(const std::function<std::size_t()>& f, std::size_t& sink) {
  const auto start = Clock::now();
  sink += f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::size_t nodes =
      argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 10000;
  const std::string text = vorla::fixtures::big_subscription(nodes);
  const std::string node = vorla::fixtures::big_subscription_node(nodes / 2);
  auto doc = vorla::yaml::parse(text);
  if (!doc) return 1;

  std::size_t sink = 0;
  std::vector<double> bare, full, reader, writer;
  // One warm-up of each, then alternate so both see the same machine state.
  sink += bare_parse_emit(text) + ours(text, node);
  for (int i = 0; i < runs; ++i) {
    bare.push_back(time_ms([&] { return bare_parse_emit(text); }, sink));
    full.push_back(time_ms([&] { return ours(text, node); }, sink));
    reader.push_back(time_ms([&] { return parse_only(text); }, sink));
    writer.push_back(time_ms([&] { return vorla::yaml::emit(*doc)->size(); }, sink));
  }
  const Figures b = figures(bare), f = figures(full), r = figures(reader), w = figures(writer);
  std::printf("subscription: %zu nodes, %zu bytes; %d runs each\n", nodes, text.size(), runs);
  std::printf("libyaml parse + emit:       median %8.2f ms  best %8.2f ms\n", b.median_ms,
              b.best_ms);
  std::printf("write_kernel_config:        median %8.2f ms  best %8.2f ms\n", f.median_ms,
              f.best_ms);
  std::printf("  our reader (yaml::parse): median %8.2f ms  best %8.2f ms\n", r.median_ms,
              r.best_ms);
  std::printf("  our writer (yaml::emit):  median %8.2f ms  best %8.2f ms\n", w.median_ms,
              w.best_ms);
  std::printf("ratio (medians): %.2fx  (goal: at most 1.50x)\n", f.median_ms / b.median_ms);
  std::printf("ROW kernel_config ms %.2f %.2f %.2f %.2f %.2f %.2f\n", f.median_ms, f.best_ms,
              f.worst_ms, b.median_ms, b.best_ms, b.worst_ms);
  return sink == 0 ? 1 : 0;
}
