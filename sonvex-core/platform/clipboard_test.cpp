/*
 * Tests the clipboard once without a display and once with a real xclip on a private X display.
 * The second test is skipped where the tools are not installed.
 */
#include "sonvex-core/platform/clipboard.hpp"

#include <gtest/gtest.h>

#include "sonvex-core/platform/child_process.hpp"
#include "sonvex-core/platform/program_lookup.hpp"
#include "sonvex-core/testing/private_display.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::platform {
namespace {

TEST(XclipClipboard, WithoutADisplayIsNotSupported) {
  testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  XclipClipboard clipboard;
  EXPECT_EQ(clipboard.read_text().error(), kClipboardNotSupported);
  EXPECT_EQ(clipboard.write_text("x").error(), kClipboardNotSupported);
}

TEST(XclipClipboard, SharesTheClipboardSelectionWithOtherPrograms) {
  testing::PrivateDisplay display;
  const auto xclip = find_program("xclip");
  if (!display.available() || !xclip) GTEST_SKIP() << "Xvfb, xdotool or xclip not installed";
  ASSERT_TRUE(display.start([] { return true; }));
  XclipClipboard clipboard;
  // This read must come before the first write, while nothing on the new display owns the
  // selection.
  EXPECT_EQ(clipboard.read_text().error(), kClipboardEmpty);

  ASSERT_TRUE(clipboard.write_text("abc"));
  // A separate xclip run reads the text back, which shows that it reached the X selection itself.
  auto seen = run_program(*xclip, {"-o", "-selection", "clipboard"});
  ASSERT_TRUE(seen && seen->succeeded());
  EXPECT_EQ(seen->out, "abc");
  EXPECT_EQ(clipboard.read_text().value(), "abc");
}

}  // namespace
}  // namespace sonvex_core::platform
