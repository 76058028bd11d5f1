/*
 * Resolves a source to its model: one parsed from handed-in bytes takes precedence, otherwise the
 * embedded model is looked up by name on each call to model().
 */
#include "sonvex-infer/models/model_source.hpp"

#include "sonvex-infer/models/embedded_models.hpp"

namespace sonvex_infer::models {

std::expected<ModelSource, InferError> ModelSource::from_blob(std::span<const std::byte> blob) {
  auto model = Model::parse(blob);
  if (!model) return std::unexpected(model.error());
  ModelSource source("(test blob)");
  source.own_ = std::make_shared<const Model>(std::move(*model));
  return source;
}

const Model& ModelSource::model() const { return own_ ? *own_ : embedded_model(name_); }

}  // namespace sonvex_infer::models
