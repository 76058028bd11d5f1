// The strict JSON reader that plugin texts go through, in three uses picked by the
// first byte: any value kept (within the nesting limit) and read back from its own
// dump to the same value; any value skipped; and a record of typed fields with a
// list and a map inside.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "sonvex-plugin/json_reader.hpp"

namespace {

using sonvex_plugin::json::Field;
using sonvex_plugin::json::Read;
using sonvex_plugin::json::Reader;

// Filled by the callbacks in read_record; a field whose callback does not run keeps its initial
// value.
struct Record {
  std::string name;
  bool flag = false;
  double gain = 0;
  std::uint32_t count = 0;
  std::uint64_t big = 0;
  std::size_t mode = 0;
  std::vector<std::string> tags;
  std::vector<std::string> keys;
  nlohmann::json extra;
};

// Reads one value, dumps it and reads the dump again. A refusal at the first read only has to
// carry a text, but once a dump exists, refusing it is a failure.
void keep_any(std::string_view text) {
  Reader reader(text);
  auto value = reader.any();
  if (!value) {
    SONVEX_FUZZ_CHECK(!value.error().text().empty());
    return;
  }
  // Text left over after the value ends the run here, before the round trip.
  if (!reader.end()) return;
  // Declared outside the try because the second reader works from this text after the block.
  std::string dumped;
  try {
    dumped = value->dump();
  } catch (const nlohmann::json::exception&) {
    return;  // text that is not UTF-8 has no JSON form
  }
  Reader again(dumped);
  auto reread = again.any();
  SONVEX_FUZZ_CHECK(reread.has_value() && again.end().has_value());
  SONVEX_FUZZ_CHECK(*reread == *value);
}

void read_record(std::string_view text) {
  // A mode is kept as a position in this list, so with three names the callback accepts only 0 to
  // 2.
  static constexpr std::string_view kModes[] = {"low", "high", "auto"};
  Record out;
  // The callbacks capture out by reference and store a value only after its read succeeded. Each
  // passes a failure on through std::unexpected, since its own result is Read<void> and not the
  // type it read.
  const Field fields[] = {
      {"name", "", true,
       [&](Reader& r) -> Read<void> {
         auto v = r.string();
         if (!v) return std::unexpected(v.error());
         out.name = std::move(*v);
         return {};
       }},
      {"flag", "enabled", false,
       [&](Reader& r) -> Read<void> {
         auto v = r.boolean();
         if (!v) return std::unexpected(v.error());
         out.flag = *v;
         return {};
       }},
      {"gain", "", false,
       [&](Reader& r) -> Read<void> {
         auto v = r.f64();
         if (!v) return std::unexpected(v.error());
         out.gain = *v;
         return {};
       }},
      {"count", "", false,
       [&](Reader& r) -> Read<void> {
         auto v = r.u32();
         if (!v) return std::unexpected(v.error());
         out.count = *v;
         return {};
       }},
      {"big", "", false,
       [&](Reader& r) -> Read<void> {
         auto v = r.u64();
         if (!v) return std::unexpected(v.error());
         out.big = *v;
         return {};
       }},
      {"mode", "", false,
       [&](Reader& r) -> Read<void> {
         auto v = r.variant(kModes);
         if (!v) return std::unexpected(v.error());
         SONVEX_FUZZ_CHECK(*v < std::size(kModes));
         out.mode = *v;
         return {};
       }},
      {"tags", "", false,
       [&](Reader& r) -> Read<void> {
         return r.list("a list of tags", [&](Reader& e) -> Read<void> {
           // Null is tried before the string and adds nothing, so ["a", null, "b"] leaves two
           // tags.
           auto null = e.take_null();
           if (!null) return std::unexpected(null.error());
           if (*null) return {};
           auto v = e.string();
           if (!v) return std::unexpected(v.error());
           out.tags.push_back(std::move(*v));
           return {};
         });
       }},
      {"map", "", false,
       [&](Reader& r) -> Read<void> {
         return r.map("a map", [&](Reader& e, std::string key) -> Read<void> {
           // The key is stored before its value is skipped, so it stays in keys even if the skip
           // fails.
           out.keys.push_back(std::move(key));
           return e.skip();
         });
       }},
      {"extra", "", false,
       [&](Reader& r) -> Read<void> {
         auto v = r.any();
         if (!v) return std::unexpected(v.error());
         out.extra = std::move(*v);
         return {};
       }},
  };
  Reader reader(text);
  auto done = reader.record("struct Record", fields);
  // The end is checked only after a successful record; otherwise its result would replace the
  // record's error.
  if (done) done = reader.end();
  if (!done) SONVEX_FUZZ_CHECK(!done.error().text().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte is the selector, so an empty input has to leave before data[0] is read. One
  // byte alone is valid and gives an empty text.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      keep_any(text);
      break;
    case 1: {
      Reader reader(text);
      // Neither result is checked here: skipping may succeed or fail, and end() runs only after a
      // success.
      if (auto skipped = reader.skip(); skipped) (void)reader.end();
      break;
    }
    default:
      read_record(text);
      break;
  }
  return 0;
}
