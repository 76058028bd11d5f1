#include "sonvex-plugin/wasm/wabt/fuel.hpp"

#include <wabt/cast.h>

#include <memory>
#include <utility>

namespace sonvex_plugin::wasm::engine {
namespace {

// Instructions of one region: nested blocks, ifs and trys count in, nested loops
// (one instruction here) charge for themselves.
std::uint64_t region_cost(const wabt::ExprList& exprs) {
  std::uint64_t n = 0;
  for (const wabt::Expr& e : exprs) {
    ++n;
    switch (e.type()) {
      case wabt::ExprType::Block:
        n += region_cost(wabt::cast<wabt::BlockExpr>(&e)->block.exprs);
        break;
      case wabt::ExprType::If: {
        const auto* x = wabt::cast<wabt::IfExpr>(&e);
        n += region_cost(x->true_.exprs) + region_cost(x->false_);
        break;
      }
      case wabt::ExprType::Try: {
        const auto* x = wabt::cast<wabt::TryExpr>(&e);
        n += region_cost(x->block.exprs);
        for (const auto& c : x->catches) n += region_cost(c.exprs);
        break;
      }
      default:
        break;
    }
  }
  return n;
}

// counter -= cost; if counter < 0: unreachable. Pushed to the front in reverse.
void prepend_charge(wabt::ExprList& exprs, wabt::Index counter, std::uint64_t cost) {
  const wabt::Var var(counter, wabt::Location());
  auto trap = std::make_unique<wabt::IfExpr>();
  trap->true_.exprs.push_back(std::make_unique<wabt::UnreachableExpr>());
  exprs.push_front(std::move(trap));
  exprs.push_front(std::make_unique<wabt::CompareExpr>(wabt::Opcode::I64LtS));
  exprs.push_front(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(0)));
  exprs.push_front(std::make_unique<wabt::GlobalGetExpr>(var));
  exprs.push_front(std::make_unique<wabt::GlobalSetExpr>(var));
  exprs.push_front(std::make_unique<wabt::BinaryExpr>(wabt::Opcode::I64Sub));
  exprs.push_front(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(cost)));
  exprs.push_front(std::make_unique<wabt::GlobalGetExpr>(var));
}

// Charges every loop body inside `exprs`, at any depth.
void meter_loops(wabt::ExprList& exprs, wabt::Index counter) {
  for (wabt::Expr& e : exprs) {
    switch (e.type()) {
      case wabt::ExprType::Loop: {
        auto& body = wabt::cast<wabt::LoopExpr>(&e)->block.exprs;
        const std::uint64_t cost = region_cost(body) + kChargeCost;
        meter_loops(body, counter);
        prepend_charge(body, counter, cost);
        break;
      }
      case wabt::ExprType::Block:
        meter_loops(wabt::cast<wabt::BlockExpr>(&e)->block.exprs, counter);
        break;
      case wabt::ExprType::If: {
        auto* x = wabt::cast<wabt::IfExpr>(&e);
        meter_loops(x->true_.exprs, counter);
        meter_loops(x->false_, counter);
        break;
      }
      case wabt::ExprType::Try: {
        auto* x = wabt::cast<wabt::TryExpr>(&e);
        meter_loops(x->block.exprs, counter);
        for (auto& c : x->catches) meter_loops(c.exprs, counter);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

wabt::Index add_fuel_metering(wabt::Module& module) {
  auto field = std::make_unique<wabt::GlobalModuleField>();
  field->global.type = wabt::Type::I64;
  field->global.mutable_ = true;
  field->global.init_expr.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(0)));
  module.AppendField(std::move(field));
  const auto counter = static_cast<wabt::Index>(module.globals.size() - 1);

  // Imported functions come first and have no body here.
  for (std::size_t i = module.num_func_imports; i < module.funcs.size(); ++i) {
    wabt::Func* func = module.funcs[i];
    const std::uint64_t cost = region_cost(func->exprs) + kChargeCost;
    meter_loops(func->exprs, counter);
    prepend_charge(func->exprs, counter, cost);
  }
  return counter;
}

}  // namespace sonvex_plugin::wasm::engine
