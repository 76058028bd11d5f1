#include "sonvex-plugin/wasm/wabt/fuel.hpp"

#include <wabt/cast.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace sonvex_plugin::wasm::engine {
namespace {

using Exprs = wabt::ExprList;

// counter -= cost; if counter < 0: unreachable. Inserted before `at`.
void insert_region_charge(Exprs& exprs, Exprs::iterator at, wabt::Index counter,
                          std::uint64_t cost) {
  const wabt::Var var(counter, wabt::Location());
  auto trap = std::make_unique<wabt::IfExpr>();
  trap->true_.exprs.push_back(std::make_unique<wabt::UnreachableExpr>());
  exprs.insert(at, std::make_unique<wabt::GlobalGetExpr>(var));
  exprs.insert(at, std::make_unique<wabt::ConstExpr>(wabt::Const::I64(cost)));
  exprs.insert(at, std::make_unique<wabt::BinaryExpr>(wabt::Opcode::I64Sub));
  exprs.insert(at, std::make_unique<wabt::GlobalSetExpr>(var));
  exprs.insert(at, std::make_unique<wabt::GlobalGetExpr>(var));
  exprs.insert(at, std::make_unique<wabt::ConstExpr>(wabt::Const::I64(0)));
  exprs.insert(at, std::make_unique<wabt::CompareExpr>(wabt::Opcode::I64LtS));
  exprs.insert(at, std::move(trap));
}

// How a bulk instruction's length operand (the top of the stack) becomes units.
// -1 for an instruction without a length.
int elements_per_unit_log2(wabt::ExprType type) {
  switch (type) {
    case wabt::ExprType::MemoryFill:
    case wabt::ExprType::MemoryCopy:
    case wabt::ExprType::MemoryInit:
      return kBytesPerUnitLog2;
    case wabt::ExprType::TableFill:
    case wabt::ExprType::TableCopy:
    case wabt::ExprType::TableInit:
    case wabt::ExprType::TableGrow:
      return kElementsPerUnitLog2;
    default:
      return -1;
  }
}

// counter -= `charge` (which leaves one i64 on the stack); if counter < 0:
// unreachable. Inserted before `at`, whose operands stay below on the stack.
void insert_charge(Exprs& exprs, Exprs::iterator at, wabt::Index counter,
                   std::vector<std::unique_ptr<wabt::Expr>> charge) {
  const wabt::Var fuel(counter, wabt::Location());
  auto trap = std::make_unique<wabt::IfExpr>();
  trap->true_.exprs.push_back(std::make_unique<wabt::UnreachableExpr>());
  exprs.insert(at, std::make_unique<wabt::GlobalGetExpr>(fuel));
  for (auto& e : charge) exprs.insert(at, std::move(e));
  exprs.insert(at, std::make_unique<wabt::BinaryExpr>(wabt::Opcode::I64Sub));
  exprs.insert(at, std::make_unique<wabt::GlobalSetExpr>(fuel));
  exprs.insert(at, std::make_unique<wabt::GlobalGetExpr>(fuel));
  exprs.insert(at, std::make_unique<wabt::ConstExpr>(wabt::Const::I64(0)));
  exprs.insert(at, std::make_unique<wabt::CompareExpr>(wabt::Opcode::I64LtS));
  exprs.insert(at, std::move(trap));
}

template <typename T, typename... Args>
void add(std::vector<std::unique_ptr<wabt::Expr>>& out, Args&&... args) {
  out.push_back(std::make_unique<T>(std::forward<Args>(args)...));
}

// The length (kept in `scratch`, left on the stack) shifted into units.
std::vector<std::unique_ptr<wabt::Expr>> length_charge(wabt::Index scratch, unsigned log2) {
  const wabt::Var length(scratch, wabt::Location());
  std::vector<std::unique_ptr<wabt::Expr>> out;
  add<wabt::LocalGetExpr>(out, length);
  add<wabt::ConvertExpr>(out, wabt::Opcode::I64ExtendI32U);
  add<wabt::ConstExpr>(out, wabt::Const::I64(log2));
  add<wabt::BinaryExpr>(out, wabt::Opcode::I64ShrU);
  return out;
}

// memory.grow zeroes the new pages, and when the memory outgrows its buffer it
// also copies all of it: both into fresh pages, which cost far more than
// instructions. The buffer grows as std::vector does (to the larger of twice the
// size and the new size), so a global follows its capacity in pages and a grow
// pays for the new pages, or for the whole new size when it moves. A grow that
// would pass `most` pages fails at once and costs nothing. The length is in
// `scratch` and stays on the stack.
void insert_grow_charge(Exprs& exprs, Exprs::iterator at, wabt::Index counter, wabt::Index capacity,
                        wabt::Index scratch, std::uint32_t most) {
  const wabt::Var fuel(counter, wabt::Location());
  const wabt::Var cap(capacity, wabt::Location());
  const wabt::Var n(scratch, wabt::Location());
  const wabt::Var memory(0, wabt::Location());
  using E = std::vector<std::unique_ptr<wabt::Expr>>;
  auto new_size = [&](E& out) {
    add<wabt::LocalGetExpr>(out, n);
    add<wabt::MemorySizeExpr>(out, memory);
    add<wabt::BinaryExpr>(out, wabt::Opcode::I32Add);
  };
  auto twice_size = [&](E& out) {
    add<wabt::MemorySizeExpr>(out, memory);
    add<wabt::ConstExpr>(out, wabt::Const::I32(1));
    add<wabt::BinaryExpr>(out, wabt::Opcode::I32Shl);
  };
  // counter -= pages (an i32 pushed by `pages`) in units.
  auto charge = [&](wabt::ExprList& into, const std::function<void(E&)>& pages) {
    E out;
    add<wabt::GlobalGetExpr>(out, fuel);
    pages(out);
    add<wabt::ConvertExpr>(out, wabt::Opcode::I64ExtendI32U);
    add<wabt::ConstExpr>(out, wabt::Const::I64(kUnitsPerPageLog2));
    add<wabt::BinaryExpr>(out, wabt::Opcode::I64Shl);
    add<wabt::BinaryExpr>(out, wabt::Opcode::I64Sub);
    add<wabt::GlobalSetExpr>(out, fuel);
    for (auto& e : out) into.push_back(std::move(e));
  };

  auto moves = std::make_unique<wabt::IfExpr>();
  charge(moves->true_.exprs, new_size);
  {
    E out;  // cap = max(2 * size, size + n)
    twice_size(out);
    new_size(out);
    twice_size(out);
    new_size(out);
    add<wabt::CompareExpr>(out, wabt::Opcode::I32GtU);
    add<wabt::SelectExpr>(out, wabt::TypeVector{});
    add<wabt::GlobalSetExpr>(out, cap);
    for (auto& e : out) moves->true_.exprs.push_back(std::move(e));
  }
  charge(moves->false_, [&](E& out) { add<wabt::LocalGetExpr>(out, n); });

  auto trap = std::make_unique<wabt::IfExpr>();
  trap->true_.exprs.push_back(std::make_unique<wabt::UnreachableExpr>());
  auto fits = std::make_unique<wabt::IfExpr>();
  {
    E out;
    new_size(out);
    add<wabt::GlobalGetExpr>(out, cap);
    add<wabt::CompareExpr>(out, wabt::Opcode::I32GtU);
    for (auto& e : out) fits->true_.exprs.push_back(std::move(e));
    fits->true_.exprs.push_back(std::move(moves));
    E check;
    add<wabt::GlobalGetExpr>(check, fuel);
    add<wabt::ConstExpr>(check, wabt::Const::I64(0));
    add<wabt::CompareExpr>(check, wabt::Opcode::I64LtS);
    for (auto& e : check) fits->true_.exprs.push_back(std::move(e));
    fits->true_.exprs.push_back(std::move(trap));
  }
  E out;
  add<wabt::LocalTeeExpr>(out, n);
  add<wabt::LocalGetExpr>(out, n);
  add<wabt::ConstExpr>(out, wabt::Const::I32(most));
  add<wabt::MemorySizeExpr>(out, memory);
  add<wabt::BinaryExpr>(out, wabt::Opcode::I32Sub);
  add<wabt::CompareExpr>(out, wabt::Opcode::I32LeU);
  for (auto& e : out) exprs.insert(at, std::move(e));
  exprs.insert(at, std::move(fits));
}

// Whether control never falls through to the instruction after `type` in order,
// or may leave for a branch target: what follows starts a region of its own.
bool ends_region(wabt::ExprType type) {
  switch (type) {
    case wabt::ExprType::Br:
    case wabt::ExprType::BrIf:
    case wabt::ExprType::BrTable:
    case wabt::ExprType::Return:
    case wabt::ExprType::ReturnCall:
    case wabt::ExprType::ReturnCallIndirect:
    case wabt::ExprType::Unreachable:
    case wabt::ExprType::Throw:
    case wabt::ExprType::Rethrow:
      return true;
    default:
      return false;
  }
}

// One function body, cut into straight runs of instructions (regions) that are
// entered only at their start: the body, a loop header, an arm of an if, the code
// after a block, an if or a try (a branch target or a join), and the code after a
// branch. Each region is charged its count on entry, so a call pays for exactly
// the instructions it reaches. Found with an explicit stack.
void meter_function(wabt::Func& func, wabt::Index counter, std::uint32_t max_pages) {
  struct Region {
    Region(Exprs* list, Exprs::iterator where) : exprs(list), at(where) {}
    Exprs* exprs;
    Exprs::iterator at;  // the charge goes before it
    std::uint64_t cost = 0;
    // A region on the straight way through a loop's body: that loop's header.
    std::optional<std::size_t> pass_of;
    bool loop_header = false;
  };
  // A list to walk.
  struct Open {
    Open(Exprs* list, bool starts, bool loop_body)
        : exprs(list), next(list->begin()), starts_region(starts), loop(loop_body) {}
    Exprs* exprs;
    Exprs::iterator next;
    bool starts_region;  // an entry of its own (loop body, if arm, catch)
    bool loop;           // a loop's body: each pass costs at least kLeastLoopPass
    bool started = false;
    std::optional<std::size_t> header;  // a loop body's first region
    bool straight = true;               // no unconditional branch met yet
    bool join = false;  // the construct just walked ends in a join: a region follows
  };
  const std::uint64_t locals = func.local_types.size();
  std::vector<Region> regions;
  auto begin_region = [&regions](Exprs* exprs, Exprs::iterator at) {
    regions.emplace_back(exprs, at);
  };
  auto frame = [](Exprs* exprs, bool starts, bool loop) { return Open(exprs, starts, loop); };
  begin_region(&func.exprs, func.exprs.begin());
  regions.back().cost = locals * kUnitsPerLocal;
  std::vector<Open> open{frame(&func.exprs, false, false)};
  open.back().started = true;
  std::optional<wabt::Index> scratch;
  while (!open.empty()) {
    Open& top = open.back();
    if (!top.started) {
      top.started = true;
      if (top.starts_region) begin_region(top.exprs, top.next);
      if (top.loop) {
        top.header = regions.size() - 1;
        regions.back().loop_header = true;
      }
    }
    // The regions that follow one another in a loop's own body, joins and
    // fall-throughs of br_if, make up the straight way through a pass.
    auto on_pass = [&regions](const Open& walked) {
      if (walked.header && walked.straight) regions.back().pass_of = walked.header;
    };
    if (top.join) {
      top.join = false;
      begin_region(top.exprs, top.next);
      on_pass(top);
    }
    if (top.next == top.exprs->end()) {
      const bool loop = top.loop;
      open.pop_back();
      // The code after a loop is no part of its passes: a region of its own.
      if (loop && !open.empty()) open.back().join = true;
      continue;
    }
    Exprs* exprs = top.exprs;
    const auto at = top.next++;
    wabt::Expr& e = *at;
    // `top` is not used past here: pushing may move it.
    switch (e.type()) {
      case wabt::ExprType::Loop: {
        // No instruction of its own; a branch to it enters its body.
        auto& body = wabt::cast<wabt::LoopExpr>(&e)->block.exprs;
        open.push_back(frame(&body, true, true));
        break;
      }
      case wabt::ExprType::Block: {
        // No instruction of its own; a branch to it leaves it.
        top.join = true;
        auto& body = wabt::cast<wabt::BlockExpr>(&e)->block.exprs;
        open.push_back(frame(&body, false, false));
        break;
      }
      case wabt::ExprType::If: {
        // The test and branch is one instruction; each arm pays for itself when taken.
        regions.back().cost += 1;
        top.join = true;
        auto* x = wabt::cast<wabt::IfExpr>(&e);
        open.push_back(frame(&x->false_, true, false));
        open.push_back(frame(&x->true_.exprs, true, false));
        break;
      }
      case wabt::ExprType::Try: {
        top.join = true;
        auto* x = wabt::cast<wabt::TryExpr>(&e);
        for (auto& c : x->catches) open.push_back(frame(&c.exprs, true, false));
        open.push_back(frame(&x->block.exprs, false, false));
        break;
      }
      default: {
        regions.back().cost += 1;
        if (ends_region(e.type())) {
          if (e.type() != wabt::ExprType::BrIf) top.straight = false;
          begin_region(exprs, top.next);
          on_pass(top);
          break;
        }
        const bool grow = e.type() == wabt::ExprType::MemoryGrow;
        const auto log2 = elements_per_unit_log2(e.type());
        if (!grow && log2 < 0) break;
        if (!scratch) {
          scratch = func.GetNumParamsAndLocals();
          func.local_types.AppendDecl(wabt::Type::I32, 1);
        }
        // The sequences that charge the operand are the host's: they cost nothing.
        if (grow) {
          insert_grow_charge(*exprs, at, counter, counter + 1, *scratch, max_pages);
        } else {
          exprs->insert(
              at, std::make_unique<wabt::LocalTeeExpr>(wabt::Var(*scratch, wabt::Location())));
          insert_charge(*exprs, at, counter, length_charge(*scratch, static_cast<unsigned>(log2)));
        }
        break;
      }
    }
  }
  // Charges go in once every count is known, so they count no charge; a region
  // of no instructions (an empty arm, the code after a branch at a block's end)
  // needs none.
  // A loop whose straight way is shorter than kLeastLoopPass pays the rest at
  // its header.
  std::vector<std::uint64_t> pass(regions.size(), 0);
  for (const auto& r : regions) {
    if (r.pass_of) pass[*r.pass_of] += r.cost;
  }
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (!regions[i].loop_header) continue;
    const std::uint64_t straight = regions[i].cost + pass[i];
    if (straight < kLeastLoopPass) regions[i].cost += kLeastLoopPass - straight;
  }
  for (const auto& r : regions) {
    if (r.cost > 0) insert_region_charge(*r.exprs, r.at, counter, r.cost);
  }
}

}  // namespace

wabt::Index add_fuel_metering(wabt::Module& module, std::uint32_t max_pages) {
  auto field = std::make_unique<wabt::GlobalModuleField>();
  field->global.type = wabt::Type::I64;
  field->global.mutable_ = true;
  field->global.init_expr.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(0)));
  module.AppendField(std::move(field));
  const auto counter = static_cast<wabt::Index>(module.globals.size() - 1);
  // Right after it, the capacity of memory 0's buffer in pages, which starts
  // at its initial size.
  auto capacity = std::make_unique<wabt::GlobalModuleField>();
  capacity->global.type = wabt::Type::I32;
  capacity->global.mutable_ = true;
  const auto initial = module.memories.empty() ? 0 : module.memories[0]->page_limits.initial;
  capacity->global.init_expr.push_back(
      std::make_unique<wabt::ConstExpr>(wabt::Const::I32(static_cast<std::uint32_t>(initial))));
  module.AppendField(std::move(capacity));

  // Imported functions come first and have no body here.
  for (std::size_t i = module.num_func_imports; i < module.funcs.size(); ++i) {
    meter_function(*module.funcs[i], counter, max_pages);
  }
  return counter;
}

}  // namespace sonvex_plugin::wasm::engine
