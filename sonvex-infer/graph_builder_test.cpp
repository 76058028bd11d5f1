/*
 * Checks the graph builder from two sides using one small example graph. The first test compares
 * its bytes with those of the Python writer, which pins both the format and the placement of
 * tensors. The second parses and runs the same graph and compares the results with values computed
 * by hand, so a plan that overwrote a live tensor would show up as wrong numbers.
 */
#include "sonvex-infer/graph_builder_testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sonvex-infer/session.hpp"

namespace sonvex_infer::testing {
namespace {

// The graph of `qovt.py example`, declared the same way.
GraphBuilder example() {
  // The order of declarations fixes the slot ids, and with them the bytes, so it must match the
  // Python example.
  GraphBuilder g;
  const auto x = g.input({1, 4});
  const auto state = g.input({1, 3});
  std::vector<float> w(12);
  // Eighths are exact in binary floating point, so both writers can produce identical bits.
  for (int i = 0; i < 12; ++i) w[i] = static_cast<float>(i) / 8;
  const auto wt = g.weight({4, 3}, w);
  const auto b = g.weight({3}, {0.5f, -0.25f, 1.0f});
  const auto h = g.tensor({1, 3});
  g.op(Opcode::MatMul, {x, wt}, {h});
  const auto hb = g.tensor({1, 3});
  g.op(Opcode::Add, {h, b}, {hb});
  const auto s = g.tensor({1, 3});
  g.op(Opcode::Sigmoid, {hb}, {s});
  const auto mixed = g.tensor({1, 3});
  g.op(Opcode::Mul, {s, state}, {mixed});
  const auto flat = g.view(mixed, {3});
  const auto pooled = g.tensor({1});
  g.op(Opcode::ReduceMean, {flat}, {pooled}, {0, 1, 0});
  const auto kept = g.tensor({1, 3});
  // Parsing refuses a graph output that aliases an input, so state has to be copied before it can
  // be returned.
  g.op(Opcode::Copy, {state}, {kept});
  const auto clipped = g.tensor({1, 3});
  g.op(Opcode::Clip, {mixed}, {clipped}, {1, 1}, {0.0f, 0.75f});
  g.output(clipped);
  g.output(pooled);
  g.output(kept);
  return g;
}

// Debian's interpreter, which has Debian's numpy, before whatever python3 is first.
std::string python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

TEST(GraphBuilder, WritesTheSameBytesAsThePythonWriter) {
  const auto script = std::filesystem::path(SONVEX_SOURCE_DIR) / "tools/qovt/qovt.py";
  // The process id keeps test processes running at the same time from sharing a file.
  const auto out = std::filesystem::temp_directory_path() /
                   ("sonvex-infer-example-" + std::to_string(::getpid()) + ".qov");
  // Probing for numpy first separates a missing tool, which skips the test, from a failing writer,
  // which fails it.
  if (std::system((python() + " -c 'import numpy' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "python3 with numpy is not installed";
  }
  ASSERT_EQ(std::system((python() + " " + script.string() + " example " + out.string()).c_str()),
            0);
  std::ifstream in(out, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::vector<char> written((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(out);
  const std::vector<std::byte> built = example().build();
  // Must stop the test on a mismatch, because memcmp reads built.size() bytes from both buffers.
  ASSERT_EQ(written.size(), built.size());
  EXPECT_EQ(std::memcmp(written.data(), built.data(), built.size()), 0);
}

TEST(GraphBuilder, PlansReuseWithoutOverlappingLiveTensors) {
  // Traced through the planner, h and hb take offsets 0 and 3, s and mixed reuse them, pooled
  // takes 0, and kept and clipped go to 6 and 9, for an arena of 12 values.
  const auto model = Model::parse(example().build());
  ASSERT_TRUE(model.has_value()) << model.error().debug();
  // Six arena tensors of at most 3 values fit in fewer than 18 values by reuse.
  EXPECT_LT(model->arena_len(), 18u);
  Session session(*model);
  const std::vector<float> x{1, 0, -1, 2}, state{1, 2, 0.5f};
  const std::span<const float> inputs[] = {x, state};
  ASSERT_TRUE(session.run(inputs));
  const auto clipped = session.output(0).value();
  const auto kept = session.output(2).value();
  EXPECT_EQ(std::vector<float>(kept.begin(), kept.end()), state);
  // h = x · w: columns of w are i/8 for i = j, j + 3, j + 6, j + 9.
  for (int j = 0; j < 3; ++j) {
    double h = 0;
    for (int i = 0; i < 4; ++i) h += x[i] * (3 * i + j) / 8.0;
    const double bias[] = {0.5, -0.25, 1.0};
    // For j = 0, h is 1.5 and the result 0.88 is clipped to 0.75; for j = 2, h is 2 and the result
    // 0.476 passes unclipped, so both sides of the limit are covered.
    const double mixed = state[j] / (1 + std::exp(-(h + bias[j])));
    EXPECT_NEAR(clipped[j], std::min(mixed, 0.75), 1e-6);
  }
}

}  // namespace
}  // namespace sonvex_infer::testing
