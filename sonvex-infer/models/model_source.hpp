#pragma once
// Where a stage takes its model from: the embedded blob of a name (the
// programs), or a blob a test hands in, parsed for that source alone.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sonvex-infer/infer_error.hpp"
#include "sonvex-infer/model.hpp"

namespace sonvex_infer::models {

// Copyable; copies share the parsed model.
class ModelSource {
 public:
  explicit ModelSource(std::string_view embedded_name) : name_(embedded_name) {}

  // Test seam: parses the bytes now (they need not outlive the source).
  [[nodiscard]] static std::expected<ModelSource, InferError> from_blob(
      std::span<const std::byte> blob);

  // The embedded model is parsed on the first call in the process (see
  // embedded_model); a handed-in one was parsed by from_blob.
  [[nodiscard]] const Model& model() const;

  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<const Model> own_;
};

}  // namespace sonvex_infer::models
