#include "sonvex-plugin/dsp/dsp_registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonvex_plugin::dsp {
namespace {

TEST(DspRegistry, OrdersFirstNodesFirstThenById) {
  DspRegistry registry;
  EXPECT_TRUE(registry.register_node({"zeta", false, false}));
  EXPECT_TRUE(registry.register_node({"beta", true, true}));
  EXPECT_TRUE(registry.register_node({"alpha", false, true}));
  EXPECT_FALSE(registry.register_node({"alpha", true, false}));
  EXPECT_EQ(registry.node_ids(), (std::vector<std::string>{"beta", "alpha", "zeta"}));
  EXPECT_EQ(registry.multi_node_list(), (std::vector<std::string>{"beta", "alpha"}));
  DspRegistry copy = registry;  // one registry behind both handles
  copy.unregister_plugin("beta");
  EXPECT_EQ(registry.node_ids(), (std::vector<std::string>{"alpha", "zeta"}));
}

}  // namespace
}  // namespace sonvex_plugin::dsp
