// Hostile and broken modules: the corpus in testdata/hostile, each run as
// plugin-host runs it (load, init, its operations), and the large ones built here.
// Every case ends with its expected text: nothing aborts, and memory stays capped.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sonvex-plugin/wasm/wasm_testing.hpp"

namespace sonvex_plugin::wasm {
namespace {

// The build has to define SONVEX_SOURCE_DIR, so the corpus is found in the source tree whatever
// the working directory is.
const std::filesystem::path kCorpus =
    std::filesystem::path(SONVEX_SOURCE_DIR) / "sonvex-plugin/wasm/testdata/hostile";

// The larger of the 1024-page memory cap and what the host itself holds.
constexpr std::size_t kMemoryCap = std::size_t{1024} << 16;

struct CorpusCase {
  std::string ops;                 // "process:960:2 …"
  std::vector<std::string> wants;  // lines, a trailing '*' matches any rest
  std::string text;
};

// Reads the header, the run of lines at the top that start with ";;", and stops at the first other
// line. The text keeps the header, since ";;" opens a comment in WebAssembly text. A file that
// cannot be opened gives an empty case, which the test refuses for having no wants.
CorpusCase read_case(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  CorpusCase c;
  c.text.assign(std::istreambuf_iterator<char>(in), {});
  std::istringstream lines(c.text);
  for (std::string line; std::getline(lines, line) && line.starts_with(";;");) {
    // A later ops line replaces an earlier one, while want lines add up. The 8 and 9 are the
    // lengths of the two prefixes, their trailing space included.
    if (line.starts_with(";; ops: ")) c.ops = line.substr(8);
    if (line.starts_with(";; want: ")) c.wants.push_back(line.substr(9));
  }
  return c;
}

// For example "init: error: *" matches "init: error: out of fuel", while the same want without the
// star would need the whole line to be equal.
bool matches(const std::string& want, const std::string& line) {
  if (want.ends_with('*')) return line.starts_with(want.substr(0, want.size() - 1));
  return line == want;
}

// The lines plugin-host prints for the same run.
std::vector<std::string> run_case(const CorpusCase& c, std::size_t* memory) {
  auto host = std::make_shared<sonvex_plugin::testing::RecordingHostApi>();
  auto plugin = testing::load_text(c.text, host);
  if (!plugin) return {"error: " + plugin.error().display()};
  std::vector<std::string> lines;
  // A failed load or init ends the run with one line and leaves *memory at the caller's value.
  if (auto init = (*plugin)->init(*host); !init) {
    return {"init: error: " + init.error().display()};
  }
  lines.push_back("init: ok");
  std::istringstream ops(c.ops);
  // Operations are split at whitespace, so a case without any ends with "init: ok" as its single
  // line.
  for (std::string op; ops >> op;) {
    EXPECT_TRUE(op == "process:960:2") << op;  // the only operation the corpus uses
    std::vector<float> block(960);
    // A ramp: the first three samples go in as 0, 0.001 and 0.002, which makes a change by the
    // guest visible in the line printed below.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.001f * static_cast<float>(i);
    ProcessFrame frame{std::nullopt, block, 2, 0.0, 48000};
    auto bypass = (*plugin)->process(frame);
    // A failed operation does not end the run. The next one goes to the same plugin, so a case can
    // show what happens after a trap.
    if (!bypass) {
      lines.push_back(fmt::format("{}: error: {}", op, bypass.error().display()));
    } else {
      lines.push_back(
          fmt::format("{}: ok bypass={} {} {} {}", op, *bypass, block[0], block[1], block[2]));
    }
  }
  *memory = (*plugin)->guest_memory().size();
  return lines;
}

TEST(HostileCorpus, EachCaseEndsAsExpected) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
    if (entry.path().extension() == ".wat") files.push_back(entry.path());
  }
  // Guards against passing on an empty or half-copied directory.
  ASSERT_GE(files.size(), 10u);
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const CorpusCase c = read_case(path);
    ASSERT_FALSE(c.wants.empty());
    std::size_t memory = 0;
    const auto lines = run_case(c, &memory);
    // Wants may match in any order and extra lines are ignored, so a case states just the lines it
    // cares about.
    for (const auto& want : c.wants) {
      bool found = false;
      for (const auto& line : lines) found = found || matches(want, line);
      EXPECT_TRUE(found) << want << "\n got: " << fmt::format("{}", fmt::join(lines, " | "));
    }
    EXPECT_LE(memory, kMemoryCap);
  }
}

// A binary module from its sections.
class Binary {
 public:
  // Unsigned LEB128: seven bits per byte, lowest first, with 0x80 set while more follow. 60000
  // becomes 0xE0 0xD4 0x03. The loop tests at its end so that 0 still yields one byte.
  static std::vector<std::uint8_t> leb(std::uint64_t v) {
    std::vector<std::uint8_t> out;
    do {
      std::uint8_t b = v & 0x7f;
      v >>= 7;
      if (v != 0) b |= 0x80;
      out.push_back(b);
    } while (v != 0);
    return out;
  }
  // Writes the id, the payload's length and the payload. Sections land in the order of the calls
  // and nothing is checked, so the caller keeps the order the format asks for.
  Binary& section(std::uint8_t id, const std::vector<std::uint8_t>& payload) {
    bytes_.push_back(id);
    append(leb(payload.size()));
    append(payload);
    return *this;
  }
  // One type () -> ().
  Binary& void_type() { return section(1, {1, 0x60, 0, 0}); }
  // `count` functions of type 0, each with `body` (locals and code, without the size).
  Binary& functions(std::size_t count, const std::vector<std::uint8_t>& body) {
    // Both sections open with the same count, as the format pairs the n-th declaration with the
    // n-th body.
    std::vector<std::uint8_t> decl = leb(count), code = leb(count);
    const auto size = leb(body.size());
    for (std::size_t i = 0; i < count; ++i) {
      // Type index 0, so void_type() has to come earlier in the chain.
      decl.push_back(0);
      code.insert(code.end(), size.begin(), size.end());
      code.insert(code.end(), body.begin(), body.end());
    }
    return section(3, decl).section(10, code);
  }
  // Built from iterators, not from a C string, because the bytes contain zeros.
  [[nodiscard]] std::string text() const { return {bytes_.begin(), bytes_.end()}; }

 private:
  void append(const std::vector<std::uint8_t>& v) {
    bytes_.insert(bytes_.end(), v.begin(), v.end());
  }
  // The magic number and version 1 in little-endian order, eight bytes in front of the first
  // section.
  std::vector<std::uint8_t> bytes_{0, 'a', 's', 'm', 1, 0, 0, 0};
};

// Gives `before`, then `unit` n times, then `after`. `before` is taken by value and grown into the
// result.
std::vector<std::uint8_t> repeat(std::vector<std::uint8_t> unit, std::size_t n,
                                 std::vector<std::uint8_t> before = {},
                                 const std::vector<std::uint8_t>& after = {}) {
  for (std::size_t i = 0; i < n; ++i) before.insert(before.end(), unit.begin(), unit.end());
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

// The leading 0 declares no locals. Then come `depth` empty-typed blocks and depth + 1 ends, the
// extra one closing the function itself.
std::vector<std::uint8_t> nested_blocks(std::size_t depth) {
  auto body = repeat({0x02, 0x40}, depth, {0});
  return repeat({0x0b}, depth + 1, body);
}

// The `depth` parentheses close the blocks, the last two the function and the module.
std::string nested_text(std::size_t depth) {
  std::string text = "(module (func";
  for (std::size_t i = 0; i < depth; ++i) text += " (block";
  return text + std::string(depth, ')') + "))";
}

struct LimitCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::string module;
  std::string want;  // after "plugin load failed: module parse: "
};

// GoogleTest finds this by argument lookup. Without it a failure would dump the raw bytes of the
// struct.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

std::vector<LimitCase> limit_cases() {
  // One group of 100000000 i32 locals and an end. The body takes seven bytes, so its size gives no
  // hint of what it asks for.
  auto locals = Binary::leb(100000000);
  locals.insert(locals.begin(), 1);
  locals.push_back(0x7f);
  locals.push_back(0x0b);
  // No locals, a block, i32.const 0 and the br_table opcode: six bytes, then 100000 targets.
  auto table = repeat({0}, 100000, {0, 0x02, 0x40, 0x41, 0, 0x0e}, {});
  {
    const auto n = Binary::leb(100000);
    // The target count belongs right behind the opcode, at offset 6. The default target and the
    // two ends follow the targets.
    table.insert(table.begin() + 6, n.begin(), n.end());
    table.insert(table.end(), {0, 0x0b, 0x0b});
  }
  // The payload of a custom section: a name of length 1, "x", then zeros. With the 8-byte
  // preamble, the id and a 4-byte length the module is 13 bytes longer than this.
  std::vector<std::uint8_t> big(9u << 20, 0);
  big[0] = 1;
  big[1] = 'x';
  // Too deep nesting is reported at the first level past the limit (1025, 2049), while the counted
  // kinds name the full number declared.
  return {
      {"LocalsByTheHundredMillion", Binary().void_type().functions(1, locals).text(),
       "function 0 with 100000000 locals exceeds the limit of 10000"},
      {"SixtyThousandNestedBlocks", Binary().void_type().functions(1, nested_blocks(60000)).text(),
       "nesting of 1025 blocks exceeds the limit of 1024"},
      {"SixtyThousandNestedBlocksAsText", nested_text(60000),
       "nesting of 2049 levels in the text exceeds the limit of 2048"},
      {"HugeBrTable", Binary().void_type().functions(1, table).text(),
       "100000 targets of a br_table exceeds the limit of 65536"},
      {"SixtyThousandFunctions", Binary().void_type().functions(60000, {0, 0x0b}).text(),
       "60000 functions exceeds the limit of 50000"},
      {"ManyDataSegments", Binary().section(11, repeat({1, 0}, 20000, Binary::leb(20000))).text(),
       "20000 data segments exceeds the limit of 10000"},
      {"ManyElementSegments",
       Binary().section(9, repeat({5, 0x70, 0}, 20000, Binary::leb(20000))).text(),
       "20000 element segments exceeds the limit of 10000"},
      {"ManyGlobals",
       Binary().section(6, repeat({0x7f, 0, 0x41, 0, 0x0b}, 20000, Binary::leb(20000))).text(),
       "20000 globals exceeds the limit of 10000"},
      {"ManyImports",
       Binary()
           .void_type()
           .section(2, repeat({6, 's', 'o', 'n', 'v', 'e', 'x', 3, 'l', 'o', 'g', 0, 0}, 2000,
                              Binary::leb(2000)))
           .text(),
       "2000 imports exceeds the limit of 1000"},
      {"NineMebibyteModule", Binary().section(0, big).text(),
       fmt::format("module of {} bytes exceeds the limit of 8388608", (9u << 20) + 13)},
  };
}

class ModuleLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ModuleLimit, IsRefusedAtLoadNamingTheLimit) {
  const auto& c = GetParam();
  auto plugin =
      testing::load_text(c.module, std::make_shared<sonvex_plugin::testing::RecordingHostApi>());
  // Stops here if the module loaded, as there would be no error to read below. The full text is
  // compared, so a refusal for another reason fails too.
  ASSERT_FALSE(plugin);
  EXPECT_EQ(plugin.error().display(), "plugin load failed: module parse: " + c.want);
}

INSTANTIATE_TEST_SUITE_P(All, ModuleLimit, ::testing::ValuesIn(limit_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Right at the limits a module still loads and runs.
TEST(ModuleLimit, NestingAtTheLimitLoadsAndRuns) {
  // Written as flat `block … end`, which adds no parentheses: the 1000 levels count against the
  // 1024 of the binary, not against the limit for text.
  std::string blocks, ends;
  for (int i = 0; i < 1000; ++i) {
    blocks += "block ";
    ends += "end ";
  }
  auto plugin = testing::load_text(testing::module_text("(func (export \"init\") (result i32) " +
                                                        blocks + ends + "(i32.const 0))"),
                                   std::make_shared<sonvex_plugin::testing::RecordingHostApi>());
  ASSERT_TRUE(plugin) << plugin.error().display();
  sonvex_plugin::testing::RecordingHostApi host;
  EXPECT_TRUE((*plugin)->init(host));
}

// Bulk instructions pay for their length: 640000 bytes are 10000 units, on top of
// the few instructions around them.
TEST(BulkFuel, FillIsChargedByItsLength) {
  auto plugin = testing::load_text(R"((module
    (memory (export "memory") 16)
    (func (export "alloc") (param i32) (result i32) (i32.const 0))
    (func (export "dealloc") (param i32 i32))
    (func (export "init") (result i32)
      (memory.fill (i32.const 0) (i32.const 1) (i32.const 640000))
      (i32.const 0))))",
                                   std::make_shared<sonvex_plugin::testing::RecordingHostApi>());
  ASSERT_TRUE(plugin) << plugin.error().display();
  sonvex_plugin::testing::RecordingHostApi host;
  ASSERT_TRUE((*plugin)->init(host));
  // Takes init to have started with kFuelPerCall units. The upper bound leaves 100 for the
  // surrounding instructions, so charging the fill twice would fail.
  const auto used = kFuelPerCall - (*plugin)->fuel_left();
  EXPECT_GE(used, 10000);
  EXPECT_LE(used, 10100);
  // The last byte of the range shows that the fill ran to its end and was not merely paid for.
  EXPECT_EQ((*plugin)->guest_memory()[639999], 1);
}

}  // namespace
}  // namespace sonvex_plugin::wasm
