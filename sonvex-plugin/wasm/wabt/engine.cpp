/*
 * Loads one WebAssembly module into wabt's interpreter and runs its exports under a fuel budget.
 * Instance::load checks limits, assembles text, adds the fuel counter, caps memory and tables,
 * links the host functions and instantiates. The host then gets a handle from find_func, sets the
 * budget with set_fuel and runs call. Guest code comes back through host_callback, where a
 * CallerImpl offers the guest's memory and exports on the same thread. Impl holds the store,
 * counter and thread they share.
 */
#include "sonvex-plugin/wasm/wabt/engine.hpp"

#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader.h>
#include <wabt/cast.h>
#include <wabt/feature.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>
#include <wabt/validator.h>

#include <cstring>
#include <exception>
#include <utility>

#include "sonvex-plugin/wasm/wabt/assemble.hpp"
#include "sonvex-plugin/wasm/wabt/fuel.hpp"
#include "sonvex-plugin/wasm/wabt/limits.hpp"

namespace sonvex_plugin::wasm::engine {

namespace interp = wabt::interp;

namespace {

wabt::Type to_wabt(ValueType t) {
  switch (t) {
    case ValueType::I32:
      return wabt::Type::I32;
    case ValueType::I64:
      return wabt::Type::I64;
    case ValueType::F32:
      return wabt::Type::F32;
    case ValueType::F64:
      return wabt::Type::F64;
  }
  // Not reached for the four enumerators; it gives the function a value on the path after the
  // switch.
  return wabt::Type::I32;
}

interp::FuncType to_wabt(const FuncType& type) {
  interp::ValueTypes params, results;
  for (ValueType t : type.params) params.push_back(to_wabt(t));
  for (ValueType t : type.results) results.push_back(to_wabt(t));
  return interp::FuncType(std::move(params), std::move(results));
}

interp::Value to_wabt(const Value& v) {
  switch (v.type) {
    case ValueType::I32:
      return interp::Value::Make(static_cast<interp::s32>(v.i32));
    case ValueType::I64:
      return interp::Value::Make(static_cast<interp::s64>(v.i64));
    case ValueType::F32:
      return interp::Value::Make(v.f32);
    case ValueType::F64:
      return interp::Value::Make(v.f64);
  }
  return interp::Value::Make(interp::s32{0});
}

// `t` must be the type the value was made with, since it alone decides which member is read.
Value from_wabt(const interp::Value& v, ValueType t) {
  Value x;
  x.type = t;
  switch (t) {
    case ValueType::I32:
      x.i32 = v.Get<interp::s32>();
      break;
    case ValueType::I64:
      x.i64 = v.Get<interp::s64>();
      break;
    case ValueType::F32:
      x.f32 = v.Get<interp::f32>();
      break;
    case ValueType::F64:
      x.f64 = v.Get<interp::f64>();
      break;
  }
  return x;
}

std::string type_name(wabt::Type t) {
  switch (t) {
    case wabt::Type::I32:
      return "i32";
    case wabt::Type::I64:
      return "i64";
    case wabt::Type::F32:
      return "f32";
    case wabt::Type::F64:
      return "f64";
    default:
      return t.GetName();
  }
}

std::string types_text(const interp::ValueTypes& types) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ", ";
    out += type_name(types[i]);
  }
  return out;
}

// One result stands bare, any other number goes in parentheses: "(i32, f64) -> i32", "(i32) ->
// ()", "() -> (i32, i32)".
std::string interp_type_text(const interp::FuncType& type) {
  std::string results = types_text(type.results);
  if (type.results.size() != 1) results = "(" + results + ")";
  return "(" + types_text(type.params) + ") -> " + results;
}

// memcmp because the magic starts with a zero byte. Input shorter than four bytes counts as text.
bool is_binary(const std::uint8_t* data, std::size_t size) {
  return size >= 4 && std::memcmp(data, "\0asm", 4) == 0;
}

}  // namespace

// The state of one instance. Host callbacks keep a raw pointer to it, so it stays on the heap at
// one address for as long as the store lives.
struct Instance::Impl {
  // Declared first so that every handle below goes before it.
  interp::Store store;
  LoadOptions options;
  // Callbacks refer to these by index, so the order must not change after load.
  std::vector<HostFunction> hosts;
  std::unique_ptr<interp::Thread> thread;
  interp::Instance::Ptr instance;
  struct Export {
    std::string name;
    interp::Ref ref;
  };
  std::vector<Export> exports;  // in export order
  interp::Global::Ptr fuel;     // null when not metered
  interp::Memory::Ptr memory;   // the export "memory", when it is one
  // A handle from find_func is an index into this list. Entries are added and not removed, which
  // keeps handles valid for the instance's life.
  std::vector<interp::Func::Ptr> funcs;
  // Reused by every call so that a steady stream of calls allocates none here.
  interp::Values params;
  interp::Values results;

  // Without a counter this reads 0, which exhausted() does not take for running out.
  std::int64_t fuel_left() const { return fuel ? fuel->Get().Get<interp::s64>() : std::int64_t{0}; }
  // Below zero, not at zero: a call that spends its budget to the last unit has still succeeded.
  bool exhausted() const { return fuel && fuel_left() < 0; }

  // The pointer leads into `exports`, which is filled once in load and then left alone.
  const Export* find(std::string_view name) const {
    for (const auto& e : exports) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }

  // The text of a failed call: exhaustion wins over the trap it raised.
  std::string failure_text(const interp::Trap::Ptr& trap) const {
    if (exhausted()) return kOutOfFuel;
    return trap ? trap->message() : std::string("call failed");
  }

  // After a failure the thread holds half-run frames and the store dead traps.
  void recover() {
    // The old thread is replaced before collecting, so that its abandoned frames are gone when the
    // store frees what nothing refers to any more.
    thread = std::make_unique<interp::Thread>(store);
    store.Collect();
  }
};

namespace {

// Lives on the stack of one host call and holds references, so a host function must not keep it
// after returning.
class CallerImpl final : public Caller {
 public:
  CallerImpl(Instance::Impl& impl, interp::Thread& thread) : impl_(impl), thread_(thread) {}

  // A snapshot of address and size. After call() the guest may have grown its memory, so a host
  // function has to ask again before it touches the bytes.
  std::optional<MemoryView> memory() override {
    const auto* e = impl_.find("memory");
    if (e == nullptr || !impl_.store.Is<interp::Memory>(e->ref)) return std::nullopt;
    auto mem = impl_.store.UnsafeGet<interp::Memory>(e->ref);
    return MemoryView{mem->UnsafeData(), static_cast<std::size_t>(mem->ByteSize())};
  }

  // A failure here does not call recover(): the thread still carries the frames of the outer guest
  // call, and replacing it would pull them away. Instance::call recovers once the failure has
  // reached it.
  NamedCall call(std::string_view name, const FuncType& type, const std::vector<Value>& args,
                 std::vector<Value>& results) override {
    const auto* e = impl_.find(name);
    if (e == nullptr || !impl_.store.Is<interp::Func>(e->ref)) {
      return {NamedCall::Status::Missing, {}};
    }
    auto func = impl_.store.UnsafeGet<interp::Func>(e->ref);
    std::string why;
    // Checked before anything runs, because the arguments are laid out by `type` and the function
    // reads them by its own.
    if (wabt::Failed(Match(to_wabt(type), func->type(), &why))) {
      return {NamedCall::Status::Typed, why};
    }
    // Locals, not the reusable vectors in Impl: those belong to the outer call, which is still in
    // progress.
    interp::Values params, outs;
    for (const auto& a : args) params.push_back(to_wabt(a));
    interp::Trap::Ptr trap;
    if (wabt::Failed(func->Call(thread_, params, outs, &trap))) {
      return {NamedCall::Status::Failed, impl_.failure_text(trap)};
    }
    // Touched on success only, so after a failure `results` keeps what the caller had in it.
    results.clear();
    for (std::size_t i = 0; i < type.results.size() && i < outs.size(); ++i) {
      results.push_back(from_wabt(outs[i], type.results[i]));
    }
    return {NamedCall::Status::Ok, {}};
  }

 private:
  Instance::Impl& impl_;
  interp::Thread& thread_;
};

// No exception may cross wabt's frames (it is built without them): every host
// function is a boundary that turns one into a trap.
interp::HostFunc::Callback host_callback(Instance::Impl* impl, std::size_t index) {
  // The index is one that load found in `hosts`, and the pointer stays good because Impl owns the
  // store in which this function lives.
  return [impl, index](interp::Thread& thread, const interp::Values& params,
                       interp::Values& results, interp::Trap::Ptr* out_trap) -> wabt::Result {
    std::string trap;
    try {
      const HostFunction& host = impl->hosts[index];
      std::vector<Value> args;
      args.reserve(params.size());
      for (std::size_t i = 0; i < params.size() && i < host.type.params.size(); ++i) {
        args.push_back(from_wabt(params[i], host.type.params[i]));
      }
      // Typed ahead so that the callback has just the values to fill in. One it leaves alone goes
      // back to the guest as zero.
      std::vector<Value> outs(host.type.results.size());
      for (std::size_t i = 0; i < outs.size(); ++i) outs[i].type = host.type.results[i];
      CallerImpl caller(*impl, thread);
      // A text means failure and becomes the trap; nullopt means `outs` holds the results.
      if (auto failed = host.callback(caller, args, outs)) {
        trap = std::move(*failed);
      } else {
        results.resize(outs.size());
        for (std::size_t i = 0; i < outs.size(); ++i) results[i] = to_wabt(outs[i]);
        return wabt::Result::Ok;
      }
    } catch (const std::exception& e) {
      trap = e.what();
    } catch (...) {
      trap = "host function failed";
    }
    *out_trap = interp::Trap::New(thread.store(), trap);
    // Error with the trap set makes the interpreter unwind the guest. Instance::call then reports
    // this text, unless the fuel ran out as well.
    return wabt::Result::Error;
  };
}

// For bytes that are no acceptable module in themselves: over a limit, malformed or invalid.
LoadFailure parse_failure(std::string text) {
  return LoadFailure{LoadFailure::Stage::Parse, std::move(text)};
}
// For a valid module that cannot be set up here: a start function, too large a memory or table, an
// unknown import.
LoadFailure instantiate_failure(std::string text) {
  return LoadFailure{LoadFailure::Stage::Instantiate, std::move(text)};
}

// Validates the module as written, then appends the counter and the charges
// and validates again. A module that touches the counter's index fails the
// first validation, since that global does not exist yet.
std::optional<std::vector<std::uint8_t>> meter(const std::vector<std::uint8_t>& bytes,
                                               const wabt::Features& features,
                                               std::uint32_t max_pages, wabt::Index* counter,
                                               LoadFailure* failure) {
  wabt::Errors errors;
  wabt::Module module;
  // No log and no debug names; reading stops at the first error, and a broken custom section
  // counts as one.
  const wabt::ReadBinaryOptions read(features, nullptr, false, true, true);
  // wabt's IR reader asserts on some malformed bodies (a block type out of range)
  // instead of failing; the interpreter's reader validates as it reads, so it goes first.
  if (interp::ModuleDesc checked; wabt::Failed(interp::ReadBinaryInterp(
          "main.wasm", bytes.data(), bytes.size(), read, &errors, &checked))) {
    *failure = parse_failure(error_text(errors, wabt::Location::Type::Binary));
    return std::nullopt;
  }
  // The validator needs a completely built module, so it runs only when the reader succeeded.
  if (wabt::Failed(
          wabt::ReadBinaryIr("main.wasm", bytes.data(), bytes.size(), read, &errors, &module)) ||
      wabt::Failed(wabt::ValidateModule(&module, &errors, wabt::ValidateOptions(features)))) {
    *failure = parse_failure(error_text(errors, wabt::Location::Type::Binary));
    return std::nullopt;
  }
  // memory.grow fails past the smaller of the declared maximum and the cap.
  for (const wabt::Memory* memory : module.memories) {
    // With a cap of 1024, a declared maximum of 10 gives 10, while 5000 or none leaves 1024. The
    // metering code has to know the size at which growing really fails.
    if (memory->page_limits.has_max && memory->page_limits.max < max_pages) {
      max_pages = static_cast<std::uint32_t>(memory->page_limits.max);
    }
  }
  *counter = add_fuel_metering(module, max_pages);
  if (wabt::Failed(wabt::ValidateModule(&module, &errors, wabt::ValidateOptions(features)))) {
    *failure = parse_failure(error_text(errors, wabt::Location::Type::Binary));
    return std::nullopt;
  }
  std::string error;
  auto out = write_binary(module, &error);
  if (!out) *failure = parse_failure(error);
  return out;
}

}  // namespace

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the header only declares Impl, and unique_ptr needs the complete type to
// delete it.
Instance::~Instance() = default;

// Limits are checked on the raw input before wabt builds anything from it. An early return drops
// the Impl, and with it whatever the store held by then.
std::unique_ptr<Instance> Instance::load(const std::uint8_t* data, std::size_t size,
                                         std::vector<HostFunction> imports,
                                         const LoadOptions& options, LoadFailure* failure) {
  // Lets the steps below write a failure without asking each time whether the caller wants it.
  LoadFailure ignored;
  if (failure == nullptr) failure = &ignored;
  const wabt::Features features;

  std::vector<std::uint8_t> bytes;
  if (is_binary(data, size)) {
    if (auto exceeded = check_binary_limits(data, size, options.limits)) {
      *failure = parse_failure(std::move(*exceeded));
      return nullptr;
    }
    bytes.assign(data, data + size);
  } else {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Comes before the parser, since deeply nested text could use up the stack there.
    if (auto exceeded = check_text_nesting(text, options.limits)) {
      *failure = parse_failure(std::move(*exceeded));
      return nullptr;
    }
    std::string error;
    auto assembled = assemble_wat(text, &error);
    if (!assembled) {
      *failure = parse_failure(error);
      return nullptr;
    }
    bytes = std::move(*assembled);
    // The declared counts are measured on the binary form, so assembled text has to pass the same
    // check as a module that arrives as bytes.
    if (auto exceeded = check_binary_limits(bytes.data(), bytes.size(), options.limits)) {
      *failure = parse_failure(std::move(*exceeded));
      return nullptr;
    }
  }

  wabt::Index counter = 0;
  // Unmetered, `counter` stays 0 and is not used, as the fuel handle below is taken under the same
  // condition.
  if (options.metered) {
    auto metered = meter(bytes, features, options.max_memory_pages, &counter, failure);
    if (!metered) return nullptr;
    bytes = std::move(*metered);
  }

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->hosts = std::move(imports);
  interp::ModuleDesc desc;
  {
    wabt::Errors errors;
    const wabt::ReadBinaryOptions read(features, nullptr, false, true, true);
    // Reads the bytes that will run, the counter included. Without metering this is also the first
    // validation of a binary module.
    if (wabt::Failed(interp::ReadBinaryInterp("main.wasm", bytes.data(), bytes.size(), read,
                                              &errors, &desc))) {
      *failure = parse_failure(error_text(errors, wabt::Location::Type::Binary));
      return nullptr;
    }
  }
  // No fuel is granted before the first export call, and the interpreter would
  // run a start function without any bound.
  if (!desc.starts.empty()) {
    *failure = instantiate_failure(kOutOfFuel);
    return nullptr;
  }
  for (auto& memory : desc.memories) {
    auto& limits = memory.type.limits;
    // An initial size beyond the cap is refused instead of cut down, as the module may rely on it:
    // 2000 pages against 1024 do not load.
    if (limits.initial > options.max_memory_pages) {
      *failure = instantiate_failure("memory of " + std::to_string(limits.initial) +
                                     " pages exceeds the limit of " +
                                     std::to_string(options.max_memory_pages) + " pages");
      return nullptr;
    }
    // Lowers the maximum to the cap, or sets one where none is declared, so the interpreter itself
    // refuses to grow further. A smaller declared maximum stays.
    if (!limits.has_max || limits.max > options.max_memory_pages) {
      limits.max = options.max_memory_pages;
      limits.has_max = true;
    }
  }

  // Tables are allocated whole at instantiation, and grown the same way.
  for (auto& table : desc.tables) {
    auto& limits = table.type.limits;
    const std::uint64_t most = options.limits.table_elements;
    if (limits.initial > most) {
      *failure = instantiate_failure("table of " + std::to_string(limits.initial) +
                                     " elements exceeds the limit of " + std::to_string(most) +
                                     " elements");
      return nullptr;
    }
    // Same rule as for memory: with the default limits a table without a maximum gets 65536, and
    // table.grow beyond that fails.
    if (!limits.has_max || limits.max > most) {
      limits.max = most;
      limits.has_max = true;
    }
  }

  // Instantiation pairs links with imports by position, so exactly one is added per import, in the
  // module's order.
  interp::RefVec links;
  // `links` holds bare references, which do not keep an object alive in the store. These handles
  // do until the instance exists.
  std::vector<interp::HostFunc::Ptr> keep;
  for (const auto& import : desc.imports) {
    const auto& type = import.type;
    // hosts.size() stands for "not found", and it stays so when the import names another module
    // than options.import_module.
    std::size_t index = impl->hosts.size();
    if (type.module == options.import_module) {
      for (std::size_t i = 0; i < impl->hosts.size(); ++i) {
        // There is no break, so of two host functions with the same name the later one is linked.
        if (impl->hosts[i].name == type.name) index = i;
      }
    }
    if (index == impl->hosts.size()) {
      *failure = instantiate_failure("unknown import " + type.module + "." + type.name);
      return nullptr;
    }
    // Takes the host's type, not the one the module declares. A difference between them surfaces
    // as an instantiation failure.
    auto func = interp::HostFunc::New(impl->store, to_wabt(impl->hosts[index].type),
                                      host_callback(impl.get(), index));
    links.push_back(func.ref());
    keep.push_back(std::move(func));
  }

  // Moves `desc` away, which is why the start, memory, table and import checks all come before it.
  auto module = interp::Module::New(impl->store, std::move(desc));
  interp::Trap::Ptr trap;
  impl->instance = interp::Instance::Instantiate(impl->store, module.ref(), links, &trap);
  if (!impl->instance) {
    *failure = instantiate_failure(trap ? trap->message() : std::string("instantiation failed"));
    return nullptr;
  }
  const auto& types = module->export_types();
  const auto& refs = impl->instance->exports();
  // The two lists run in parallel: the i-th type carries the name of the i-th reference.
  for (std::size_t i = 0; i < types.size() && i < refs.size(); ++i) {
    impl->exports.push_back({types[i].name, refs[i]});
  }
  // Kept as a handle so that Instance::memory() needs no search by name. An export "memory" of
  // another kind leaves it null.
  if (const auto* e = impl->find("memory"); e && impl->store.Is<interp::Memory>(e->ref)) {
    impl->memory = impl->store.UnsafeGet<interp::Memory>(e->ref);
  }
  if (options.metered) {
    // UnsafeGet does not check what it finds, so `counter` must be the index meter() gave for
    // these very bytes.
    impl->fuel = impl->store.UnsafeGet<interp::Global>(impl->instance->globals()[counter]);
  }
  impl->thread = std::make_unique<interp::Thread>(impl->store);
  // Plain new, because make_unique cannot reach the private constructor.
  return std::unique_ptr<Instance>(new Instance(std::move(impl)));
}

bool Instance::has_memory(std::string_view name) const {
  const auto* e = impl_->find(name);
  return e != nullptr && impl_->store.Is<interp::Memory>(e->ref);
}

// Wants exactly this type, so that call() can later pass arguments without comparing types again.
std::optional<std::uint32_t> Instance::find_func(std::string_view name, const FuncType& type,
                                                 std::string* why) const {
  const auto* e = impl_->find(name);
  if (e == nullptr || !impl_->store.Is<interp::Func>(e->ref)) {
    if (why) *why = "failed to find function export `" + std::string(name) + "`";
    return std::nullopt;
  }
  auto func = impl_->store.UnsafeGet<interp::Func>(e->ref);
  std::string msg;
  if (wabt::Failed(Match(to_wabt(type), func->type(), &msg))) {
    if (why) {
      *why = "export `" + std::string(name) + "` is " + interp_type_text(func->type()) +
             ", the host calls it as " + interp_type_text(to_wabt(type));
    }
    return std::nullopt;
  }
  // A repeated lookup adds another entry, so callers should look a function up once and keep the
  // handle.
  impl_->funcs.push_back(func);
  return static_cast<std::uint32_t>(impl_->funcs.size() - 1);
}

std::optional<std::string> Instance::describe_export(std::string_view name) const {
  const auto* e = impl_->find(name);
  if (e == nullptr) return std::nullopt;
  if (impl_->store.Is<interp::Func>(e->ref)) {
    return interp_type_text(impl_->store.UnsafeGet<interp::Func>(e->ref)->type());
  }
  if (impl_->store.Is<interp::Memory>(e->ref)) return std::string("a memory");
  if (impl_->store.Is<interp::Global>(e->ref)) return std::string("a global");
  if (impl_->store.Is<interp::Table>(e->ref)) return std::string("a table");
  return std::string("not a function");
}

// Goes through wabt's type so that the host's side of a message reads in the same form as the
// module's.
std::string type_text(const FuncType& type) { return interp_type_text(to_wabt(type)); }

// Without an exported memory the view is null with size 0. Otherwise address and size are read
// afresh, since an older view may be stale after a call.
MemoryView Instance::memory() const {
  if (!impl_->memory) return {};
  return MemoryView{impl_->memory->UnsafeData(),
                    static_cast<std::size_t>(impl_->memory->ByteSize())};
}

// Does nothing when not metered. UnsafeSet skips the checks, so the value has to be an i64 like
// the counter.
void Instance::set_fuel(std::int64_t units) {
  if (impl_->fuel) impl_->fuel->UnsafeSet(interp::Value::Make(static_cast<interp::s64>(units)));
}

// Negative once a call has run out, and 0 when not metered.
std::int64_t Instance::fuel() const { return impl_->fuel_left(); }

// Does not refill the fuel: without set_fuel a call starts with what the last one left, which is
// below zero after exhaustion. The arguments must fit the type given to find_func; they are not
// compared here.
bool Instance::call(std::uint32_t func, const std::vector<Value>& args, std::vector<Value>& results,
                    std::string* error) {
  // at() throws on an index that find_func of this instance did not give out.
  auto& f = impl_->funcs.at(func);
  impl_->params.clear();
  for (const auto& a : args) impl_->params.push_back(to_wabt(a));
  impl_->results.clear();
  interp::Trap::Ptr trap;
  if (wabt::Failed(f->Call(*impl_->thread, impl_->params, impl_->results, &trap))) {
    // The text is copied before the trap is released, and the trap is released before recover(),
    // since a live handle would keep it in the store.
    if (error) *error = impl_->failure_text(trap);
    trap.reset();
    impl_->recover();
    return false;
  }
  const auto& types = f->type().results;
  results.resize(types.size());
  for (std::size_t i = 0; i < types.size() && i < impl_->results.size(); ++i) {
    // The fallback to I32 is right because find_func lets through only functions whose types are
    // made of the four ValueTypes.
    const wabt::Type t = types[i];
    const ValueType vt = t == wabt::Type::I64   ? ValueType::I64
                         : t == wabt::Type::F32 ? ValueType::F32
                         : t == wabt::Type::F64 ? ValueType::F64
                                                : ValueType::I32;
    results[i] = from_wabt(impl_->results[i], vt);
  }
  return true;
}

std::size_t Instance::object_count() const { return impl_->store.object_count(); }

}  // namespace sonvex_plugin::wasm::engine
