#pragma once
// The WebAssembly interpreter behind a header free of its library: one module
// instance with its own store, fuel counter and interpreter thread. The library's
// headers compile only as C++17, so this header is plain C++17 too and is all the
// rest of the program sees of it.
//
// Thread: one caller at a time (the plugin's instance lock); calls from different
// threads in turn are fine.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex_plugin::wasm::engine {

enum class ValueType : std::uint8_t { I32, I64, F32, F64 };

// One argument or result: its type and its bits.
struct Value {
  ValueType type = ValueType::I32;
  union {
    std::int32_t i32;
    std::int64_t i64;
    float f32;
    double f64;
  };
  Value() : i64(0) {}
  static Value of_i32(std::int32_t v) {
    Value x;
    x.type = ValueType::I32;
    x.i32 = v;
    return x;
  }
  static Value of_i64(std::int64_t v) {
    Value x;
    x.type = ValueType::I64;
    x.i64 = v;
    return x;
  }
  static Value of_f64(double v) {
    Value x;
    x.type = ValueType::F64;
    x.f64 = v;
    return x;
  }
};

struct FuncType {
  std::vector<ValueType> params;
  std::vector<ValueType> results;
};

struct MemoryView {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// The outcome of calling a guest export by name from inside a host function.
struct NamedCall {
  enum class Status { Ok, Missing, Typed, Failed };
  Status status = Status::Ok;
  std::string text;  // the interpreter's text for Typed and Failed
};

// What a host function sees of the instance that called it.
class Caller {
 public:
  // The caller's export "memory"; nullopt when it is absent or not a memory.
  virtual std::optional<MemoryView> memory() = 0;
  // Calls the caller's function export `name`, which must have `type`, on the
  // interpreter thread of the call in progress and under its fuel.
  virtual NamedCall call(std::string_view name, const FuncType& type,
                         const std::vector<Value>& args, std::vector<Value>& results) = 0;

 protected:
  ~Caller() = default;
};

// A host function: fills `results` (already sized and typed) and answers nullopt,
// or answers the text of the trap that ends the guest call. An exception thrown
// inside becomes a trap too.
using HostCallback = std::function<std::optional<std::string>(
    Caller& caller, const std::vector<Value>& args, std::vector<Value>& results)>;

struct HostFunction {
  std::string name;  // under the import module the instance links against
  FuncType type;
  HostCallback callback;
};

// What one module may declare. Each is checked before the module is parsed into
// anything larger than its bytes, so none of them can make loading itself run
// out of memory or stack; a module beyond one does not load and the text names it.
struct ModuleLimits {
  std::size_t module_bytes = std::size_t{8} << 20;  // binary or text
  std::uint32_t functions = 50000;
  std::uint32_t locals_per_function = 10000;  // parameters included
  std::uint32_t instructions = 1000000;       // all bodies together
  std::uint32_t nesting_depth = 1024;         // blocks, loops, ifs inside each other
  std::uint32_t br_table_targets = 65536;
  std::uint32_t types = 10000;
  std::uint32_t globals = 10000;
  std::uint32_t tables = 16;
  std::uint32_t table_elements = 65536;  // initial size and growth of each table
  std::uint32_t data_segments = 10000;
  std::uint32_t element_segments = 10000;
  std::uint32_t segment_elements = 100000;  // all element segments together
  std::uint32_t imports = 1000;
  std::uint32_t exports = 1000;
};

// "{what} exceeds the limit of {limit}", the text of every limit's refusal.
std::string limit_text(const std::string& what, std::uint64_t limit);

struct LoadOptions {
  std::string import_module = "sonvex";
  // memory.grow beyond answers -1; a larger initial memory does not instantiate.
  std::uint32_t max_memory_pages = 1024;
  ModuleLimits limits;
  // Off only to measure what metering costs.
  bool metered = true;
};

struct LoadFailure {
  enum class Stage { Parse, Instantiate };
  Stage stage = Stage::Parse;
  std::string text;
};

// Fuel exhaustion's text in every failure it causes.
inline constexpr const char* kOutOfFuel = "out of fuel";

class Instance {
 public:
  // Binary bytes, or text assembled first; validated, metered and instantiated
  // against `imports`. nullptr with `failure` filled when any step fails.
  static std::unique_ptr<Instance> load(const std::uint8_t* data, std::size_t size,
                                        std::vector<HostFunction> imports,
                                        const LoadOptions& options, LoadFailure* failure);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // True when the module exports a linear memory under `name`.
  [[nodiscard]] bool has_memory(std::string_view name) const;
  // The handle of the function export `name` of exactly `type`; nullopt with
  // the reason in `why` otherwise.
  [[nodiscard]] std::optional<std::uint32_t> find_func(std::string_view name, const FuncType& type,
                                                       std::string* why) const;
  // What the module exports under `name`, for messages: a function's type as
  // "(i32, f64) -> i32", or "a memory", "a global", "a table"; nullopt when it
  // exports nothing of that name.
  [[nodiscard]] std::optional<std::string> describe_export(std::string_view name) const;

  // The export "memory" as it is now (growing moves it).
  [[nodiscard]] MemoryView memory() const;

  // The budget is set, not added; one budget covers nested calls.
  void set_fuel(std::int64_t units);
  [[nodiscard]] std::int64_t fuel() const;

  // Calls a function export found by find_func. False with `error` filled on a
  // trap or exhaustion; the instance stays usable.
  bool call(std::uint32_t func, const std::vector<Value>& args, std::vector<Value>& results,
            std::string* error);

  // Objects the store holds: stays flat across failed calls.
  [[nodiscard]] std::size_t object_count() const;

  struct Impl;

 private:
  explicit Instance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "(i32, f64) -> i32"; "()" stands for no results.
std::string type_text(const FuncType& type);

// The module's binary form, or the assembler's message in `error`.
std::optional<std::vector<std::uint8_t>> assemble_wat(std::string_view text, std::string* error);

}  // namespace sonvex_plugin::wasm::engine
