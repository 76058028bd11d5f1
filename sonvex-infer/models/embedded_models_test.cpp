/*
 * Runs the shared checks from model_contract_testing on each embedded blob, once per name in the
 * table, so a newly embedded blob is tested without a change here. The remaining tests cover
 * lookup by name, the sharing of one parsed model and ModelSource.
 */
#include "sonvex-infer/models/embedded_models.hpp"

#include <gtest/gtest.h>

#include "sonvex-infer/models/model_contract_testing.hpp"
#include "sonvex-infer/models/model_source.hpp"

namespace sonvex_infer::models {
namespace {

using testing::find_contract;

class EmbeddedBlobTest : public ::testing::TestWithParam<std::string_view> {};

TEST_P(EmbeddedBlobTest, KeepsTheStorageRules) {
  // The check takes raw bytes because parsing drops some of what it looks at, such as trailing
  // bytes.
  testing::expect_storage_rules(embedded_blob(GetParam()));
}

TEST_P(EmbeddedBlobTest, MeetsItsContract) {
  const auto* contract = find_contract(GetParam());
  // This must stop the test, since the contract is dereferenced next. It also catches a blob
  // embedded without a contract, while EveryContractHasABlob catches the reverse.
  ASSERT_NE(contract, nullptr) << GetParam() << " has no contract";
  testing::expect_contract(embedded_model(GetParam()), *contract);
}

TEST_P(EmbeddedBlobTest, BothKernelBuildsGiveTheSameBits) {
  testing::expect_same_bits_in_both_builds(embedded_model(GetParam()), 4, 11, 2.0f);
}

// The views point at string literals in the blob table, so they outlive the returned vector.
std::vector<std::string_view> blob_names() {
  std::vector<std::string_view> names;
  for (const EmbeddedBlob& b : embedded_blobs()) names.push_back(b.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(All, EmbeddedBlobTest, ::testing::ValuesIn(blob_names()),
                         [](const auto& info) { return std::string(info.param); });

TEST(EmbeddedModels, EveryContractHasABlob) {
  for (const auto& c : testing::embedded_contracts()) {
    EXPECT_FALSE(embedded_blob(c.name).empty()) << c.name;
  }
  EXPECT_TRUE(embedded_blob("no such model").empty());
}

TEST(EmbeddedModels, ParsedOncePerProcess) {
  // Comparing addresses shows that both calls return the same object, not merely equal models.
  EXPECT_EQ(&embedded_model("silvane6"), &embedded_model("silvane6"));
  EXPECT_EQ(&ModelSource("silvane6").model(), &embedded_model("silvane6"));
}

TEST(ModelSource, AHandedInBlobReplacesTheEmbeddedOne) {
  const auto bytes = embedded_blob("band_suppressor");
  auto source = ModelSource::from_blob(bytes);
  ASSERT_TRUE(source);
  // The bytes are the same, so a different address shows that the source parsed its own copy.
  EXPECT_NE(&source->model(), &embedded_model("band_suppressor"));
  EXPECT_EQ(source->model().inputs().size(), 2u);
  const std::byte junk[4] = {};
  EXPECT_FALSE(ModelSource::from_blob(junk));
}

}  // namespace
}  // namespace sonvex_infer::models
