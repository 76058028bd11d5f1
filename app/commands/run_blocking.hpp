#pragma once
// Blocking work of a command body on the runtime's blocking pool: the worker stays
// free while the job runs, and a job that throws rejects the call with
// "background task failed: {}" (the exception's text in the slot).
//
// Thread: a runtime task.
#include <fmt/format.h>

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

#include "sonvex-core/runtime/runtime.hpp"

namespace sonvex::commands {

template <class F>
auto run_blocking(F fn)
    -> boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> {
  using R = std::invoke_result_t<F&>;
  std::string failure;
  try {
    R value = co_await sonvex_core::runtime::run_blocking(std::move(fn));
    co_return value;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return std::unexpected(fmt::format("background task failed: {}", failure));
}

}  // namespace sonvex::commands
