// A model blob (QOVT): parse and validate, and for a model small enough to feed, two
// runs of a session on inputs taken from the end of the blob. Every outcome is a value
// or an error; a run never reads or writes outside the model's storage.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "sonvex-infer/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sonvex_infer::Model;
  auto model = Model::parse(std::span(reinterpret_cast<const std::byte*>(data), size));
  if (!model) return 0;
  if (model->arena_len() > (1u << 20)) return 0;
  std::uint64_t input_values = 0;
  for (auto id : model->inputs()) input_values += model->slots()[id].numel;
  if (input_values > (1u << 16)) return 0;
  sonvex_infer::Session session(*model);
  std::vector<std::vector<float>> inputs;
  std::size_t at = 0;
  for (auto id : model->inputs()) {
    inputs.emplace_back(model->slots()[id].numel);
    for (auto& v : inputs.back()) {
      v = size > 0 ? static_cast<float>(static_cast<std::int8_t>(data[at++ % size])) / 32.0f : 0.0f;
    }
  }
  std::vector<std::span<const float>> spans(inputs.begin(), inputs.end());
  for (int round = 0; round < 2; ++round) {
    (void)session.run(spans);
    for (std::size_t i = 0; i <= model->outputs().size(); ++i) {
      if (auto out = session.output(i)) {
        std::vector<float> copy(out->size());
        SONVEX_FUZZ_CHECK(session.read_output_into(i, copy).has_value());
      }
    }
  }
  return 0;
}
