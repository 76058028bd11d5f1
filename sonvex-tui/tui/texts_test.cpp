/*
 * Checks the built-in tables for a common shape and the lookup for its fallbacks, then compares
 * individual texts. The shape test takes "zh" as the model for the others, because tr falls back
 * to that table.
 */
#include "sonvex-tui/tui/texts.hpp"

#include <gtest/gtest.h>

#include <set>

namespace sonvex_tui::tui {
namespace {

// Keys must be unique, as the lookup stops at the first match and a second entry would never be
// read. Comparing the keys position by position then proves that each table has the same set.
// Texts must stay on one line and hold no opening brace.
TEST(Texts, EveryTableHoldsTheSameKeysInOneOrder) {
  const auto& zh = text_table("zh");
  std::set<std::string_view> seen;
  for (const auto& entry : zh) {
    EXPECT_TRUE(seen.insert(entry.key).second) << entry.key;
    EXPECT_EQ(entry.text.find('\n'), std::string_view::npos) << entry.key;
    EXPECT_EQ(entry.text.find('{'), std::string_view::npos) << entry.key;
  }
  EXPECT_EQ(seen.size(), kTextCount);
  for (auto code : kLanguageCodes) {
    const auto& table = text_table(code);
    for (std::size_t i = 0; i < kTextCount; ++i) EXPECT_EQ(table[i].key, zh[i].key) << code;
    EXPECT_EQ(tr(code, "none"), "-") << code;
    EXPECT_EQ(tr(code, "percent"), "%") << code;
  }
}

// Codes are compared exactly, so "zh-TW" reads the "zh" table just as the unknown "fr" does. A key
// that neither table holds comes back unchanged.
TEST(Texts, LookupByLanguage) {
  struct Case {
    const char* lang;
    const char* key;
    const char* text;
  };
  for (auto [lang, key, text] : {
           Case{"en", "server_running", "Server: running"},
           Case{"cat", "server_running", "服务器: 运行中喵~"},
           Case{"zh", "server_running", "服务器: 运行中"},
           Case{"zh-TW", "server_running", "服务器: 运行中"},
           Case{"fr", "tab_logs", "日志"},
           Case{"", "tab_logs", "日志"},
           Case{"zh-ss", "tab_dashboard", "仪表盘项"},
           Case{"zh-ss", "tab_chain", "处理链路项"},
           Case{"zh-ss", "server_running", "服务器: 运行中"},
           Case{"cat", "device_not_connected", "未连接喵 - 在手机上打开 Sonvex 并连接喵~"},
           Case{"lzh", "nav", "选"},
           Case{"lzh", "tab_logs", "日志"},
           Case{"en", "no_such_key", "no_such_key"},
           Case{"en", "", ""},
       }) {
    EXPECT_EQ(tr(lang, key), text) << lang << " " << key;
  }
}

// Puts both texts of a key side by side, so a row copied from one table into the other would fail.
// They need not differ everywhere: app_title is the same in both.
TEST(Texts, TraditionalTablesTellTaiwanFromHongKong) {
  struct Row {
    const char* key;
    const char* tw;
    const char* hk;
  };
  for (auto [key, tw, hk] : {
           Row{"server_running", "伺服器: 執行中", "伺服器: 運行中"},
           Row{"port", "連接埠", "埠"},
           Row{"device_not_connected", "未連線 - 在手機上開啟 Sonvex 並連線",
               "未連接 - 喺手機開 Sonvex 再連接"},
           Row{"bitrate", "位元速率", "位速率"},
           Row{"packet_loss", "封包遺失率", "丟包率"},
           Row{"quit_hint", "按 q 或 Ctrl+C 結束", "撳 q 或 Ctrl+C 離開"},
           Row{"tab_dashboard", "儀表板", "儀錶盤"},
           Row{"nav", "選取", "揀"},
           Row{"chain_title", "處理鏈路（↑↓ 選取，+/- 移動）", "處理鏈路（↑↓ 揀，+/- 郁位）"},
           Row{"tab_conn", "連線設定", "連接設定"},
           Row{"staged_hint", "變更模式/連接埠後需重新啟動", "改模式/埠之後要重啟先得"},
           Row{"app_title", "TUI 模式", "TUI 模式"},
       }) {
    EXPECT_EQ(tr("zh-tw", key), tw) << key;
    EXPECT_EQ(tr("zh-hk", key), hk) << key;
  }
}

}  // namespace
}  // namespace sonvex_tui::tui
