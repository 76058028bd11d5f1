// Each heavy kernel at the embedded models' shapes, in the baseline build (arg 0)
// and the 256-bit build (arg 1); the matrix product also against OpenBLAS on one
// thread.
#include <benchmark/benchmark.h>

#include <optional>

#include "sonvex-infer/ops/cpu_features.hpp"
#include "sonvex-infer/ops/kernel_testing.hpp"
#include "sonvex-infer/ops/kernels.hpp"

#ifdef SONVEX_HAVE_OPENBLAS
#include <cblas.h>
#endif

namespace sonvex_infer::ops {
namespace {

using testing::Owned;
using testing::random_values;

// Picks the build for one benchmark; false when the wide one is unavailable.
bool choose_build(benchmark::State& state, std::optional<ForceBaseline>& force) {
  // The override is built in the caller's optional so that it outlives this function and covers
  // the timed loop.
  if (state.range(0) == 0) {
    force.emplace();
    state.SetLabel("baseline");
    return true;
  }
  // Checked before any iteration, and force stays empty; the false result makes timed return
  // without calling the kernel.
  if (!wide_vectors_available()) {
    state.SkipWithError("no AVX2 and FMA here");
    return false;
  }
  state.SetLabel("256-bit");
  return true;
}

// Callers prepare inputs and outputs before this call, so only body is measured. force is declared
// outside the loop, holding one build for all iterations and releasing it on return.
template <class Fn>
void timed(benchmark::State& state, Fn&& body) {
  std::optional<ForceBaseline> force;
  if (!choose_build(state, force)) return;
  for (auto _ : state) body();
}

// y is allocated once and rewritten by each iteration. Both inputs use salt 0, so a and b begin
// with the same random sequence.
void matmul_shape(benchmark::State& state, std::vector<std::uint32_t> a_dims,
                  std::vector<std::uint32_t> b_dims, std::vector<std::uint32_t> y_dims) {
  const Owned a(a_dims, random_values(element_count(a_dims)));
  const Owned b(b_dims, random_values(element_count(b_dims)));
  Owned y(y_dims);
  timed(state, [&] {
    matmul(a.in(), b.in(), y.out());
    benchmark::DoNotOptimize(y.values.data());
  });
}

void BM_MatmulVector(benchmark::State& state) {
  matmul_shape(state, {1, 1, 96}, {96, 48}, {1, 1, 48});
}
// The two-dimensional right operand is shared by all 40 one-row batches: 40 * 96 * 96 = 368640
// multiply-adds.
void BM_MatmulBatch40(benchmark::State& state) {
  matmul_shape(state, {40, 1, 96}, {96, 96}, {40, 1, 96});
}
BENCHMARK(BM_MatmulVector)->Arg(0)->Arg(1);
BENCHMARK(BM_MatmulBatch40)->Arg(0)->Arg(1);

#ifdef SONVEX_HAVE_OPENBLAS
void BM_OpenblasSgemvVector(benchmark::State& state) {
  openblas_set_num_threads(1);
  const auto x = random_values(96), b = random_values(96 * 48);
  std::vector<float> y(48);
  for (auto _ : state) {
    // b is stored as 96 rows of 48, so the transposed product with x gives the same
    // row-times-matrix result as BM_MatmulVector. A beta of 0 overwrites y instead of accumulating
    // across iterations.
    cblas_sgemv(CblasRowMajor, CblasTrans, 96, 48, 1.0f, b.data(), 48, x.data(), 1, 0.0f, y.data(),
                1);
    benchmark::DoNotOptimize(y.data());
  }
}
// Since every batch shares b, the 40 separate rows of BM_MatmulBatch40 can be one 40x96 matrix in
// a single call.
void BM_OpenblasSgemmBatch40(benchmark::State& state) {
  openblas_set_num_threads(1);
  const auto a = random_values(40 * 96), b = random_values(96 * 96);
  std::vector<float> y(40 * 96);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 40, 96, 96, 1.0f, a.data(), 96, b.data(),
                96, 0.0f, y.data(), 96);
    benchmark::DoNotOptimize(y.data());
  }
}
// No Arg here: these functions never read state.range(0), as the build choice does not concern
// them.
BENCHMARK(BM_OpenblasSgemvVector);
BENCHMARK(BM_OpenblasSgemmBatch40);
#endif

void gru_shape(benchmark::State& state, std::uint32_t steps, std::uint32_t batch, std::uint32_t in,
               std::uint32_t h, std::uint64_t direction) {
  // Direction 2 runs both ways and doubles the weights, biases, initial states and outputs; other
  // values use one direction.
  const std::uint64_t d = direction == 2 ? 2 : 1;
  const Owned x({steps, batch, in}, random_values(std::size_t{steps} * batch * in));
  const auto w = random_values(d * 3 * h * in, -0.2f, 0.2f),
             r = random_values(d * 3 * h * h, -0.2f, 0.2f);
  const auto b = random_values(d * 6 * h), h0 = random_values(d * batch * h);
  // Packed before timing, as a session does once, so the transposition is not part of the
  // measurement. GruArgs holds only pointers, so packed and the vectors must stay alive until
  // timed returns.
  const PackedGruWeights packed = pack_gru_weights(w.data(), r.data(), d, 3 * h, in, h);
  // scratch starts empty and is kept between iterations, so storage it gains in one is there for
  // the next.
  std::vector<float> y(std::size_t{steps} * d * batch * h), y_h(d * batch * h), scratch;
  GruArgs a;
  a.x = x.in();
  a.w = w.data();
  a.r = r.data();
  a.b = b.data();
  a.initial_h = h0.data();
  a.y = y.data();
  a.y_h = y_h.data();
  a.hidden_size = h;
  a.direction = direction;
  a.linear_before_reset = true;
  a.packed = &packed;
  timed(state, [&] {
    gru(a, scratch);
    benchmark::DoNotOptimize(y_h.data());
  });
}

void BM_GruStepBatch40(benchmark::State& state) { gru_shape(state, 1, 40, 96, 48, 0); }
// 64 steps in two directions with batch 1 and 48 hidden values give y 64 * 2 * 48 = 6144 values.
void BM_GruBidirectional64(benchmark::State& state) { gru_shape(state, 64, 1, 48, 48, 2); }
BENCHMARK(BM_GruStepBatch40)->Arg(0)->Arg(1);
BENCHMARK(BM_GruBidirectional64)->Arg(0)->Arg(1);

// y_dims must agree with the operands and attrs, because the kernel trusts shapes and nothing here
// derives them. The bias has one value per output channel, y_dims[1].
void conv_shape(benchmark::State& state, bool transposed, std::vector<std::uint32_t> x_dims,
                std::vector<std::uint32_t> w_dims, std::vector<std::uint32_t> y_dims,
                const ConvAttrs& attrs) {
  const Owned x(x_dims, random_values(element_count(x_dims)));
  const Owned w(w_dims, random_values(element_count(w_dims)));
  const auto bias = random_values(y_dims[1]);
  Owned y(y_dims);
  std::vector<float> scratch;
  timed(state, [&] {
    conv2d(transposed, x.in(), w.in(), bias.data(), y.out(), attrs, scratch);
    benchmark::DoNotOptimize(y.values.data());
  });
}

// Output height is (3 - 3) / 1 + 1 = 1 and width (141 + 2 - 3) / 2 + 1 = 71. The group, the input
// channels and the filter count are all 16, which conv_strategy maps to Depthwise.
void BM_ConvDepthwiseStride2(benchmark::State& state) {
  ConvAttrs a;
  a.kernel_h = a.kernel_w = 3;
  a.stride_w = 2;
  a.pad_left = a.pad_right = 1;
  a.group = 16;
  conv_shape(state, false, {1, 16, 3, 141}, {16, 1, 3, 3}, {1, 16, 1, 71}, a);
}
// Output height is (2 - 1) * 1 + 2 = 3; width is (40 - 1) * 2 - 2 + 3 + 1 = 80, where the last 1
// is the output padding.
void BM_ConvTransposedUpsample(benchmark::State& state) {
  ConvAttrs a;
  a.kernel_h = 2;
  a.kernel_w = 3;
  a.stride_w = 2;
  a.pad_left = a.pad_right = 1;
  a.output_padding_w = 1;
  a.group = 72;
  conv_shape(state, true, {1, 72, 2, 40}, {72, 1, 2, 3}, {1, 72, 3, 80}, a);
}
BENCHMARK(BM_ConvDepthwiseStride2)->Arg(0)->Arg(1);
BENCHMARK(BM_ConvTransposedUpsample)->Arg(0)->Arg(1);

void BM_Add(benchmark::State& state) {
  const std::uint32_t n = static_cast<std::uint32_t>(state.range(1));
  // Salt 1 gives b its own sequence; with the default salt it would equal a.
  const Owned a({1, n}, random_values(n)), b({1, n}, random_values(n, -2, 2, 1));
  Owned y({1, n});
  timed(state, [&] {
    arithmetic(ArithmeticOp::Add, a.in(), b.in(), y.out());
    benchmark::DoNotOptimize(y.values.data());
  });
}
void BM_Sigmoid(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(1));
  const auto x = random_values(n, -8, 8);
  std::vector<float> y(n);
  timed(state, [&] {
    unary(kSigmoid, x.data(), y.data(), n);
    benchmark::DoNotOptimize(y.data());
  });
}
// Each product makes four runs: the first list is the build, read as range(0), the second the
// length, read as range(1). 481 leaves one value over after groups of 4 or 8, while 7368 divides
// evenly by both.
BENCHMARK(BM_Add)->ArgsProduct({{0, 1}, {481, 7368}});
BENCHMARK(BM_Sigmoid)->ArgsProduct({{0, 1}, {481, 7368}});

}  // namespace
}  // namespace sonvex_infer::ops
