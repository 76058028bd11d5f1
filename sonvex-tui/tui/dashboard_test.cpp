/*
 * Sets fields of a TuiApp by hand and checks what the Dashboard makes of them, at two levels: the
 * text and styles of single lines from builders such as connection_lines and metrics_lines, and
 * whole frames drawn by draw_ui into an in-memory buffer. The fixture holds the app and turns
 * buffers into text, so a test changes a field, draws again and searches the result. Values sit on
 * both sides of a limit wherever a colour, a scale or a row set switches. The statistics are
 * driven by a fake proc directory and a clock the test moves itself, so no test waits for real
 * time.
 */
#include "sonvex-tui/tui/dashboard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "sonvex-tui/term/text.hpp"
#include "sonvex-tui/tui/draw.hpp"

namespace sonvex_tui::tui {
namespace {

using term::Line;

// Joins the spans with nothing between them, so an expected text does not depend on where a line
// is split into styles.
std::string text_of_line(const Line& line) {
  std::string out;
  for (const auto& span : line) out += span.text;
  return out;
}

// The style of the span holding `needle`.
term::Style style_of(const Line& line, std::string_view needle) {
  // The search stays within one span and the first hit wins, so a needle must not cross a style
  // border or occur in an earlier label.
  for (const auto& span : line) {
    if (span.text.find(needle) != std::string::npos) return span.style;
  }
  // Marks the test failed but does not stop it; the default style returned next lets the caller's
  // comparison run.
  ADD_FAILURE() << "no span holds " << needle;
  return {};
}

class DashboardTest : public ::testing::Test {
 protected:
  // Runs once before the first test here, since the expected texts hold characters such as ░, ●
  // and │.
  static void SetUpTestSuite() { term::use_utf8_characters(); }
  // GoogleTest builds a new fixture for each test, so changes a test makes to app do not reach the
  // next one.
  DashboardTest() {
    app.lang = "en";
    app.mode = "wifi";
    app.port = 18554;
    app.local_ips = {"127.0.0.1"};
  }
  // Draws into a new buffer each time, so nothing of an earlier frame remains. The app is passed
  // as mutable state, and draw_ui may write to it.
  term::Buffer frame(std::uint16_t w, std::uint16_t h) {
    term::Buffer b(w, h);
    draw_ui(app, b);
    return b;
  }
  // The newline after each row keeps a search from matching text that runs from the end of one row
  // into the next.
  static std::string screen_text(const term::Buffer& b) {
    std::string out;
    for (std::uint16_t y = 0; y < b.height(); ++y) out += b.row_text(y) + "\n";
    return out;
  }
  // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is an empty
  // string.
  static std::string row(const term::Buffer& b, std::uint16_t y) {
    auto text = b.row_text(y);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  TuiApp app;
  // Bound to the palette inside app, so it must stay declared after app; members are initialised
  // in order of declaration.
  const theme::Palette& p = app.palette;
};

// Checks the table of row heights and then a drawn frame against the same flags, so that the two
// cannot drift apart.
TEST_F(DashboardTest, RowSetsFollowTheBodyHeight) {
  struct Case {
    std::uint16_t body;
    DashboardRows rows;
  };
  // The heights come in pairs around each switch: 14 and 15, 19 and 20, 25 and 26. The second
  // number is the height of the history row.
  for (const auto& c : {Case{14, {7, 3, false, false}}, Case{15, {8, 5, false, false}},
                        Case{19, {8, 5, false, false}}, Case{20, {8, 6, true, false}},
                        Case{25, {8, 6, true, false}}, Case{26, {9, 8, true, true}}}) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(dashboard_rows(c.body), c.rows);
    // The header, the tab bar and the help line take one row each, so a body of 14 needs a frame
    // of 17.
    const auto shown = screen_text(frame(100, static_cast<std::uint16_t>(c.body + 3)));
    EXPECT_EQ(shown.find("┌ Spectrum") != std::string::npos, c.rows.spectrum);
    EXPECT_EQ(shown.find("proc CPU") != std::string::npos, c.rows.statistics);
  }
}

TEST_F(DashboardTest, IdlePanelsAt120By40) {
  // 40 rows leave a body of 37, tall enough for the spectrum and the statistics line.
  auto b = frame(120, 40);
  const auto shown = screen_text(b);
  for (const char* want :
       {"│  State      Server: running", "│  Mode       WiFi mode", "│  Port       18554",
        "│  Device     Not connected - open Son ", "│  muted       off", "│  web clients 0",
        "│  Local IPs  127.0.0.1", "│  Connect from phone at", "│  127.0.0.1:18554",
        "┌ Input level", " 0%", " 0 ms · peak 0 ms", "Spectrum appears after a device connects"}) {
    EXPECT_NE(shown.find(want), std::string::npos) << want << "\n" << shown;
  }
  // The long device text is cut to exactly 24 columns, "Not connected - open Son", and such a cut
  // adds no ellipsis.
  EXPECT_EQ(shown.find("…"), std::string::npos);
  // Row 39 is the help line, so row 38 is the last row of the body, where the statistics line
  // belongs.
  EXPECT_TRUE(
      row(b, 38).starts_with("  CPU [░░░░░] 0%   MEM [░░░░░] 0%   proc CPU 0.0%  proc MEM 0MB"))
      << row(b, 38);
}

TEST_F(DashboardTest, ConnectedPhoneAndMetrics) {
  app.device = sonvex_core::session::DeviceInfo{"Sonvex Android", "127.0.0.1", 12, {}};
  app.muted = true;
  sonvex_core::session::AudioMetrics m;
  // 64999 tells cutting from rounding: the line must read 64 kbps, not 65. The jitter goes the
  // other way, 1.26 being rounded to 1.3.
  m.bitrate = 64999;
  m.sample_rate = 48000;
  m.latency_ms = 42;
  m.network_latency_ms = 7;
  m.jitter_ms = 1.26;
  // Already a percentage, printed as 40.0% without scaling by 100.
  m.packet_loss_rate = 40.0;
  m.buffer_duration_ms = 30;
  app.metrics = m;
  auto conn = connection_lines(app);
  // ASSERT ends the test here on a wrong count, before the indexes below could run past the end.
  ASSERT_EQ(conn.size(), 8u);
  EXPECT_EQ(text_of_line(conn[3]), "  Device     ● Sonvex Android");
  EXPECT_EQ(style_of(conn[3], "Sonvex"), bold_of(p.primary));
  EXPECT_EQ(text_of_line(conn[4]), "  Latency    12 ms");
  EXPECT_EQ(text_of_line(conn[5]), "  muted       on");
  EXPECT_EQ(style_of(conn[5], "on"), badge(p.error));
  std::vector<std::string> texts;
  for (const auto& line : metrics_lines(app)) texts.push_back(text_of_line(line));
  // Compares the whole list, so it also proves that no output device line follows while metrics
  // are present. The dropped count was not set and shows as 0.
  EXPECT_EQ(texts, (std::vector<std::string>{"  Bitrate    64 kbps", "  Sample rate 48000 Hz",
                                             "  Latency    42 ms", "  Network latency 7 ms",
                                             "  Jitter     1.3 ms", "  Packet loss 40.0%",
                                             "  Buffer     30 ms", "  Dropped    0"}));
}

TEST_F(DashboardTest, ShortConnectionPanelsKeepTheLocalAddress) {
  app.device = sonvex_core::session::DeviceInfo{"Sonvex Android", "127.0.0.1", 12, {}};
  // The argument is the number of lines the panel has room for; connection_lines shortens its list
  // to fit.
  const auto texts = [&](std::size_t rows) {
    std::vector<std::string> out;
    for (const auto& line : connection_lines(app, rows)) out.push_back(text_of_line(line));
    return out;
  };
  using Texts = std::vector<std::string>;
  // The phone adds a latency line, which makes eight; for seven rows the server state is the first
  // to go.
  EXPECT_EQ(texts(7), (Texts{"  Mode       WiFi mode", "  Port       18554",
                             "  Device     ● Sonvex Android", "  Latency    12 ms",
                             "  muted       off", "  web clients 0", "  Local IPs  127.0.0.1"}));
  // One row fewer moves the latency onto the device line, so the value survives the loss of its
  // own line.
  EXPECT_EQ(texts(6), (Texts{"  Mode       WiFi mode", "  Port       18554",
                             "  Device     ● Sonvex Android  12 ms", "  muted       off",
                             "  web clients 0", "  Local IPs  127.0.0.1"}));
  // At five rows the port joins the mode line. The address is still last in the list.
  EXPECT_EQ(texts(5), (Texts{"  Mode       WiFi mode 18554", "  Device     ● Sonvex Android  12 ms",
                             "  muted       off", "  web clients 0", "  Local IPs  127.0.0.1"}));
  // Without a phone, 7 lines fit a panel of 7 as they are.
  app.device.reset();
  EXPECT_EQ(texts(7).front(), "  State      Server: running");
  EXPECT_EQ(texts(6).front(), "  Mode       WiFi mode");
  EXPECT_EQ(texts(6).back(), "  Local IPs  127.0.0.1");
  // Drawn: 80x24 and 120x40 with a phone both show the address.
  app.device = sonvex_core::session::DeviceInfo{"Sonvex Android", "127.0.0.1", 12, {}};
  // These sizes leave bodies of 21, 37 and 27 rows. The first lies between the tested heights 20
  // and 25, where the statistics line is not shown.
  for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{80, 24}, {120, 40}, {100, 30}}) {
    EXPECT_NE(screen_text(frame(w, h)).find("Local IPs  127.0.0.1"), std::string::npos)
        << w << "x" << h;
  }
}

TEST_F(DashboardTest, WebModeAsksForTheAddressInABrowser) {
  app.mode = "web";
  app.port = 18443;
  std::vector<std::string> texts;
  for (const auto& line : metrics_lines(app)) texts.push_back(text_of_line(line));
  // If fewer than three lines came back, resize would pad with empty strings and the comparison
  // would still fail.
  texts.resize(3);  // the device played into follows
  EXPECT_EQ(texts, (std::vector<std::string>{"  Open this address in the phone's browser", "",
                                             "  https://127.0.0.1:18443"}));
  // The device line has index 3 because the call gives no row limit, so the state, mode and port
  // lines stand before it.
  EXPECT_EQ(text_of_line(connection_lines(app)[3]), "  Device     Waiting for a browser");
}

TEST_F(DashboardTest, NoMetricsAndNoAddressShowTheHintTwice) {
  app.local_ips.clear();
  auto lines = metrics_lines(app);
  // The same count as with an address: the hint takes the address's place, so the lines after it
  // do not move.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(text_of_line(lines[0]), "  Connect from phone at");
  EXPECT_TRUE(lines[1].empty());
  EXPECT_EQ(text_of_line(lines[2]), "  Connect from phone at");
}

TEST_F(DashboardTest, NamesTheDeviceThePhoneIsHeardOn) {
  struct Case {
    std::optional<sonvex_core::session::OpenedOutput> output;
    std::string want;
    bool error;
  };
  // The flag in OpenedOutput picks the colour: true gives the tertiary role, false the error role.
  // With no output at all a dash stands for the name, also in the error role.
  for (const auto& c : {Case{sonvex_core::session::OpenedOutput{"Sonvex Virtual Microphone", true},
                             "  Output device Sonvex Virtual Microphone", false},
                        Case{sonvex_core::session::OpenedOutput{"Speakers", false},
                             "  Output device Speakers", true},
                        Case{std::nullopt, "  Output device —", true}}) {
    SCOPED_TRACE(c.want);
    app.output = c.output;
    const auto lines = metrics_lines(app);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(text_of_line(lines[4]), c.want);
    // Searching for the name finds the value's span rather than the label's, so the style checked
    // is that of the value.
    const auto name = c.output ? c.output->name : std::string("—");
    EXPECT_EQ(style_of(lines[4], name), bold_of(c.error ? p.error : p.tertiary));
  }
}

TEST_F(DashboardTest, ColourLimits) {
  struct Case {
    const char* name;
    std::int64_t latency_ms;
    double loss_percent;
    bool latency_error;
    bool loss_error;
  };
  // Both limits are exclusive: 200 ms and 5.0% keep the normal colour, 201 ms and 5.1% turn to
  // error. The third case shows that each value is judged by itself.
  for (const auto& c :
       {Case{"at the limits", 200, 5.0, false, false}, Case{"above them", 201, 5.1, true, true},
        Case{"a large loss", 0, 40.0, false, true}}) {
    SCOPED_TRACE(c.name);
    sonvex_core::session::AudioMetrics m;
    m.latency_ms = c.latency_ms;
    m.packet_loss_rate = c.loss_percent;
    app.metrics = m;
    auto lines = metrics_lines(app);
    EXPECT_EQ(lines[2].back().style, bold_of(c.latency_error ? p.error : p.primary));
    EXPECT_EQ(lines[5].back().style, bold_of(c.loss_error ? p.error : p.tertiary));
  }
  struct Load {
    float cpu;
    std::uint64_t mem_used;
    bool cpu_error;
    bool mem_error;
  };
  // With a total of 100, mem_used reads directly as a percentage.
  app.mem_total = 100;
  // 80.9 stays normal and 81.0 does not, which fits a comparison of whole per cents against 80.
  // Memory turns between 90 and 91.
  for (const auto& c : {Load{80.9f, 90, false, false}, Load{81.0f, 91, true, true}}) {
    app.cpu_percent = c.cpu;
    app.mem_used = c.mem_used;
    auto line = statistics_line(app, 120);
    EXPECT_EQ(line[1].style, text_of(c.cpu_error ? p.error : p.primary)) << c.cpu;
    EXPECT_EQ(line[4].style, text_of(c.mem_error ? p.error : p.tertiary)) << c.mem_used;
  }
}

TEST_F(DashboardTest, LatencyScales) {
  struct Case {
    std::uint64_t peak, scale;
  };
  // A peak of 0 still gets a scale of 50, so the graph never divides by zero here. Up to 500 a
  // peak equal to a step keeps that step; the cases from 501 on fit the next multiple of 1000
  // strictly above the peak, hence 1000 gives 2000.
  for (const auto& c : {Case{0, 50}, Case{50, 50}, Case{51, 100}, Case{500, 500}, Case{501, 1000},
                        Case{1000, 2000}, Case{2500, 3000}}) {
    EXPECT_EQ(latency_scale(c.peak), c.scale) << c.peak;
  }
}

TEST_F(DashboardTest, PercentBars) {
  struct Case {
    std::uint32_t percent;
    std::size_t cells;
    const char* text;
  };
  // Filled cells are percent * cells / 100, cut down: 19% of 5 is 0.95 and fills none, 20% fills
  // one, 50% of 12 fills six. Anything over 100 stops at a full bar.
  for (const auto& c :
       {Case{0, 5, "[░░░░░]"}, Case{19, 5, "[░░░░░]"}, Case{20, 5, "[█░░░░]"},
        Case{100, 5, "[█████]"}, Case{250, 5, "[█████]"}, Case{50, 12, "[██████░░░░░░]"}}) {
    EXPECT_EQ(percent_bar(c.percent, p.primary, c.cells).text, c.text) << c.percent;
  }
  // A negative load must draw as an empty bar; converted directly to an unsigned percentage it
  // would not be 0.
  app.cpu_percent = -3.0f;
  EXPECT_EQ(statistics_line(app, 480)[1].text, "[░░░░░░░░░░░░]");
  // size() counts bytes, but ░ and █ both take three in UTF-8, so equal sizes mean equal numbers
  // of cells: five at width 40, against twelve at 480.
  EXPECT_EQ(statistics_line(app, 40)[1].text.size(), percent_bar(0, p.primary, 5).text.size());
}

TEST_F(DashboardTest, CutTo24Columns) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // After 23 digits a wide character would need columns 24 and 25, so … fills the one left. After
  // 22 digits it ends at column 24 and stays.
  for (const auto& c : {
           Case{"English", "Not connected - open Sonvex on your phone", "Not connected - open Son"},
           Case{"short", "abc", "abc"},
           Case{"wide at column 24", "12345678901234567890123未连接", "12345678901234567890123…"},
           Case{"wide ending at 24", "1234567890123456789012未连接", "1234567890123456789012未"},
           Case{"Chinese", "未连接 - 在手机上打开 Sonvex 并连接", "未连接 - 在手机上打开 So"},
       }) {
    EXPECT_EQ(cut_to_24_columns(c.in), c.out) << c.name;
  }
}

TEST_F(DashboardTest, SpectrumBandsAndPictures) {
  std::vector<float> ramp(64);
  // Rises from 0 to 63/32. Four bands match the values at 0, 16, 32 and 48, which are 0, 0.5, 1.0
  // and 1.5, the last one limited to 1. Averages would give other numbers.
  for (std::size_t i = 0; i < 64; ++i) ramp[i] = static_cast<float>(i) / 32.0f;
  auto bands = spectrum_bands(ramp, 4);
  EXPECT_EQ(bands, (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
  // Bands with no value of their own become 0 instead of repeating a neighbour.
  EXPECT_EQ(spectrum_bands({0.5f}, 4), (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f}));

  // Silence: dotted rows with the waiting text centred on row H / 2 - 1.
  auto wait = spectrum_lines(app, 60, 6);
  ASSERT_EQ(wait.size(), 6u);
  std::string dots;
  for (int i = 0; i < 60; ++i) dots += "░";
  EXPECT_EQ(text_of_line(wait[0]), dots);
  EXPECT_TRUE(wait[1].empty());
  EXPECT_EQ(text_of_line(wait[2]),
            std::string(8, ' ') + "Spectrum appears after a device connects");
  // Just under 0.01 in every band still counts as silence.
  app.spectrum.assign(64, 0.0099f);
  EXPECT_EQ(text_of_line(spectrum_lines(app, 60, 6)[2]),
            std::string(8, ' ') + "Spectrum appears after a device connects");

  app.spectrum.assign(64, 0.0f);
  // A single band that reaches 0.01 is enough to replace the waiting text with bars.
  app.spectrum[0] = 0.01f;
  auto bars = spectrum_lines(app, 100, 3);
  ASSERT_EQ(bars.size(), 3u);
  // 64 band columns, the rest of the bar lines empty.
  EXPECT_EQ(term::char_count(text_of_line(bars[1])), 64u);
  // The first row spans the panel's full width, unlike the bar rows under it.
  EXPECT_EQ(term::char_count(text_of_line(bars[0])), 100u);
  EXPECT_EQ(bars[0][0].style, bold_of(p.on_surface));
  EXPECT_EQ(bars[1][0].style, text_of(p.spectrum[4]));  // t = 0.5: 3.5 rounds away to 4
  EXPECT_EQ(bars[2][0].style, text_of(p.spectrum[0]));
  // The middle row has threshold 0.5, which 0.01 does not reach, so its 64 columns are blank.
  EXPECT_EQ(text_of_line(bars[1]), std::string(64, ' '));
  EXPECT_EQ(term::char_count(text_of_line(bars[2])), 64u);  // threshold 0: every band
  EXPECT_EQ(text_of_line(bars[2]).find(' '), std::string::npos);

  app.spectrum.assign(64, 1.0f);
  // The band count does not drop below four, even in a panel three columns wide.
  EXPECT_EQ(term::char_count(text_of_line(spectrum_lines(app, 3, 2)[1])), 4u);
  auto one = spectrum_lines(app, 10, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(text_of_line(one[0]), "██████████");  // k = 10 of 10 bands
}

TEST_F(DashboardTest, HistoryWindowKeepsTheNewestValues) {
  const std::deque<std::uint64_t> history{1, 2, 3, 4, 5};
  EXPECT_EQ(history_window(history, 3), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(history_window(history, 5), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // Asking for more than there is returns the whole history without padding.
  EXPECT_EQ(history_window(history, 9), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(history_window(history, 0), (std::vector<std::uint64_t>{}));
  EXPECT_EQ(history_window({}, 4), (std::vector<std::uint64_t>{}));
}

TEST_F(DashboardTest, HistoryPanels) {
  // The level panel at 60x40: a margin, the block (top at row 12), a sparkline
  // of 3 rows in columns 2 to 27, the caption.
  const auto fill = [&](auto level_of) {
    app.level_history.clear();
    for (std::uint64_t v = 0; v < 240; ++v) app.level_history.push_back(level_of(v));
  };
  // A tone that ended: the full values are the oldest, so none is in view.
  fill([](std::uint64_t v) { return v < 8 ? 100 : 0; });
  // The caption shows this current level, not a value from the history, so 7% appears under an
  // otherwise empty graph.
  app.level = 7;
  auto b = frame(60, 40);
  const auto shown = screen_text(b);
  // 11 is the length of "Input level"; the cut leaves the rest of the border and the neighbouring
  // panel out of the comparison.
  EXPECT_EQ(row(b, 12).substr(0, row(b, 12).find("Input level") + 11), " ┌ Input level");
  // Row 15 is the lowest of the three graph rows, where even a small value would show first.
  for (std::uint16_t x = 2; x <= 27; ++x) EXPECT_EQ(b.at(x, 15).symbol, " ") << x << shown;
  EXPECT_NE(row(b, 17).find(" 7%"), std::string::npos) << shown;
  // A tone that began: the newest eight values end at the right edge.
  fill([](std::uint64_t v) { return v >= 232 ? 100 : 0; });
  b = frame(60, 40);
  EXPECT_EQ(b.at(27, 13).symbol, "█");
  // The 26 columns show values 214 to 239, so value 232 falls in column 20 and the zero before it
  // in column 19.
  EXPECT_EQ(b.at(20, 15).symbol, "█");
  EXPECT_EQ(b.at(19, 15).symbol, " ");
  EXPECT_EQ(b.at(28, 13).symbol, "│");
  // A history shorter than the graph is drawn against the right edge too.
  app.level_history = {100, 0, 50};
  b = frame(60, 40);
  EXPECT_EQ(b.at(24, 15).symbol, " ");
  EXPECT_EQ(b.at(25, 13).symbol, "█");
  EXPECT_EQ(b.at(26, 15).symbol, " ");
  // 50 of 100 over three rows is one and a half rows: row 15 is full and row 14 half.
  EXPECT_EQ(b.at(27, 14).symbol, "▄");
  // A history row of 3 leaves the panel no rows inside: nothing is drawn.
  auto low = frame(60, 17);
  EXPECT_EQ(screen_text(low).find("Input level"), std::string::npos);
}

// Writes a small imitation of /proc for SystemSampler into a temporary directory. The process id
// in its name keeps test programs running side by side apart, and the destructor deletes the
// directory, which is harmless if a test has already done so.
class FakeProc {
 public:
  FakeProc()
      : root_(std::filesystem::temp_directory_path() / ("stats-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(root_ / "self");
  }
  ~FakeProc() { std::filesystem::remove_all(root_); }
  // busy and idle jiffies; process ticks; MemTotal and MemAvailable in kB; resident pages.
  void write(std::uint64_t busy, std::uint64_t idle, std::uint64_t ticks, std::uint64_t total_kb,
             std::uint64_t available_kb, std::uint64_t pages) {
    // busy goes into the first column and idle into the fourth. The cpu0 line holds other numbers,
    // so reading it instead of the total would show.
    put("stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                    " 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
    // MemFree is a decoy of 1 kB: the used memory expected below is the total minus MemAvailable.
    put("meminfo", "MemTotal:       " + std::to_string(total_kb) +
                       " kB\nMemFree: 1 kB\nMemAvailable:   " + std::to_string(available_kb) +
                       " kB\n");
    // The process name contains spaces and brackets, so the fields have to be counted from the
    // last closing bracket.
    put("self/stat",
        "42 (a (b) c) S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(ticks) + " 0 0 0 20 0 1 0\n");
    put("self/statm", "1000 " + std::to_string(pages) + " 10 1 0 100 0\n");
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  void put(const std::string& name, const std::string& text) {
    // The temporary stream truncates the old file and closes at the end of the statement, so the
    // text is on disk before the next sample.
    std::ofstream(root_ / name) << text;
  }
  std::filesystem::path root_;
};

TEST_F(DashboardTest, StatisticsRefreshEvery2000Ms) {
  FakeProc proc;
  // These counters are the base for the first result. They must exist before the sampler is built,
  // because the files are overwritten before the first refresh.
  proc.write(100, 900, 0, 1000, 600, 0);
  // Static, so the lambda below can read it without a capture; it is reset next because a repeated
  // run in the same process would find the old time.
  static std::chrono::steady_clock::time_point now{};
  now = {};
  app.system = std::make_shared<SystemSampler>([] { return now; }, proc.root());
  app.stats_refreshed_at = now;
  const long hz = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // Over the next 2 s: half the processor time busy, a quarter core for us.
  proc.write(150, 950, static_cast<std::uint64_t>(hz / 2), 1000, 500, 256);
  now += std::chrono::milliseconds(1999);
  EXPECT_FALSE(refresh_system_stats(app));
  // Still the initial value: 1 ms short of the interval nothing is updated.
  EXPECT_EQ(app.mem_used, 0u);
  now += std::chrono::milliseconds(1);
  EXPECT_TRUE(refresh_system_stats(app));
  EXPECT_FLOAT_EQ(app.cpu_percent, 50.0f);
  EXPECT_EQ(app.mem_used, 500u * 1024);
  EXPECT_EQ(app.mem_total, 1000u * 1024);
  EXPECT_NEAR(app.proc_cpu_percent, 25.0f, 0.01f);
  EXPECT_EQ(app.proc_mem, 256u * static_cast<std::uint64_t>(page));
  // Nothing moved: no change to show.
  now += std::chrono::milliseconds(2000);
  // The counters grow by the same amounts as before, so the rates come out equal and the refresh
  // reports no change.
  proc.write(200, 1000, static_cast<std::uint64_t>(hz), 1000, 500, 256);
  EXPECT_FALSE(refresh_system_stats(app));
  EXPECT_FLOAT_EQ(app.cpu_percent, 50.0f);
  // Files gone (the process not found): zeros, and a total of 1.
  std::filesystem::remove_all(proc.root());
  now += std::chrono::milliseconds(2000);
  // Returns true because the values fell to zero. The total becomes 1 and not 0, which keeps a
  // used/total percentage defined.
  EXPECT_TRUE(refresh_system_stats(app));
  EXPECT_EQ(app.proc_mem, 0u);
  EXPECT_EQ(app.mem_total, 1u);
}

// Reads the machine's real figures, so it sets lower bounds alone; a processor load of 0 is
// allowed.
TEST_F(DashboardTest, TheRealSamplerReadsThisProcess) {
  SystemSampler sampler;
  auto s = sampler.sample();
  EXPECT_GT(s.mem_total, 0u);
  EXPECT_GT(s.proc_mem, 0u);
  EXPECT_GE(s.cpu_percent, 0.0f);
}

}  // namespace
}  // namespace sonvex_tui::tui
