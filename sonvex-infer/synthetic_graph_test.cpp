/*
 * Builds the graph of each synthetic spec, checks that the parsed model has the operator, weight
 * and arena sizes the spec asks for, and runs it once on constant inputs, expecting finite output.
 */
#include "sonvex-infer/synthetic_graph_testing.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "sonvex-infer/session.hpp"

namespace sonvex_infer::testing {
namespace {

TEST(SyntheticGraph, HasTheModelsSizesAndRuns) {
  for (const SyntheticSpec& spec : {denoiser_like(), echo_canceller_like()}) {
    auto model = Model::parse(synthetic_graph(spec).build());
    ASSERT_TRUE(model.has_value()) << model.error().debug();
    std::size_t ops = 0;
    for (auto n : spec.ops_per_opcode) ops += n;
    // Holds only if each opcode counted in the mix adds exactly one operator, so a builder case
    // that adds none or two fails here.
    EXPECT_EQ(model->operators().size(), ops);
    EXPECT_EQ(model->weights().size(), spec.weights);
    EXPECT_EQ(model->arena_len(), spec.arena_len);
    Session session(*model);
    std::vector<std::vector<float>> inputs;
    for (auto id : model->inputs()) inputs.emplace_back(model->slots()[id].numel, 0.25f);
    std::vector<std::span<const float>> spans(inputs.begin(), inputs.end());
    auto ran = session.run(spans);
    ASSERT_TRUE(ran) << ran.error().debug();
    const auto out = session.output(0);
    ASSERT_TRUE(out.has_value());
    for (float v : *out) ASSERT_TRUE(std::isfinite(v));
  }
}

}  // namespace
}  // namespace sonvex_infer::testing
