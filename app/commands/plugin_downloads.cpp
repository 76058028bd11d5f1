/*
 * Every command copies what it needs out of the call, runs one installation service as a job on
 * the blocking pool, and resumes with the result. The job gives back JSON text or the service's
 * error, and settle merges that with a failure of the run itself into one answer. Jobs read only
 * their JobInput, never the call, so they don't depend on the coroutine's frame.
 */
#include "app/commands/plugin_downloads.hpp"

#include "app/commands/records.hpp"
#include "app/commands/run_blocking.hpp"
#include "sonvex-core/plugins/install/install.hpp"
#include "sonvex-core/plugins/install/market.hpp"
#include "sonvex-core/plugins/install/update.hpp"
#include "sonvex-core/plugins/install/update_check.hpp"
#include "sonvex-core/runtime/quiet_coroutine_frame_warning.hpp"
#include "sonvex-core/server/server_state.hpp"

namespace sonvex::commands::plugins {
namespace {

namespace install = sonvex_core::plugins::install;
using sonvex_core::plugins::PluginHost;

// What a job owns: its own reference to the host (sharing the state's life) and
// copies of the argument texts, released when the job ends.
struct JobInput {
  // Null when the call has no state. The preview is the one job that does not dereference it.
  std::shared_ptr<PluginHost> host;
  // Arguments 0 and 1 of the command, empty where it takes none.
  std::string first;
  std::string second;
};

std::shared_ptr<const JobInput> job_input(const CommandCall& call, std::string first = {},
                                          std::string second = {}) {
  std::shared_ptr<PluginHost> host;
  // The aliasing constructor points at the plugin host but counts as an owner of the whole server
  // state, so the host cannot be destroyed under a running job.
  if (call.state) host = std::shared_ptr<PluginHost>(call.state, &call.state->plugins());
  // Shared and const: copying a job copies one pointer, not the texts, and no copy can change
  // them.
  return std::make_shared<const JobInput>(
      JobInput{std::move(host), std::move(first), std::move(second)});
}

// The outcome of a job that answers a JSON text or a service's error.
Answer settle(std::expected<std::expected<std::string, std::string>, std::string> outcome) {
  // The outer error means the run gave no result. Otherwise the inner value, a text or the
  // service's error, is already the answer.
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*outcome);
}

}  // namespace

// Each job below is a named local: GCC 12 mishandles a capturing temporary inside
// co_await.

boost::asio::awaitable<Answer> check_plugin_updates(CommandCall call) {
  auto input = job_input(call);
  // Captured by value, so the closure keeps the input alive even if this coroutine ends first.
  auto job = [input]() -> std::expected<std::string, std::string> {
    auto found = install::check_updates(*input->host);
    if (!found) return std::unexpected(std::move(found.error()));
    return install::to_json(*found);
  };
  co_return settle(co_await run_blocking(std::move(job)));
}

boost::asio::awaitable<Answer> update_plugin(CommandCall call) {
  auto input = job_input(call, call.args.get<std::string>(0));
  auto job = [input]() -> std::expected<std::string, std::string> {
    auto version = install::update(*input->host, input->first);
    if (!version) return std::unexpected(std::move(version.error()));
    // Written through Json so that a text comes out quoted and escaped, as a JSON value should;
    // the bare version would not parse.
    return app::compact(app::Json(*version));
  };
  co_return settle(co_await run_blocking(std::move(job)));
}

boost::asio::awaitable<Answer> install_plugin_from_url(CommandCall call) {
  // Both arguments are read before the job is queued, so the pool thread never touches call.
  auto input = job_input(call, call.args.get<std::string>(0), call.args.get<std::string>(1));
  auto job = [input]() -> std::expected<std::string, std::string> {
    auto id = install::install_from_url(*input->host, input->first, input->second);
    if (!id) return std::unexpected(std::move(id.error()));
    return app::compact(app::Json(*id));
  };
  co_return settle(co_await run_blocking(std::move(job)));
}

boost::asio::awaitable<Answer> preview_plugin_from_url(CommandCall call) {
  auto input = job_input(call, call.args.get<std::string>(0));
  auto job = [input]() -> std::expected<std::string, std::string> {
    // Works from the text alone and leaves the installed plugins out of it.
    auto preview = install::preview_from_url(input->first);
    if (!preview) return std::unexpected(std::move(preview.error()));
    return install::to_json(*preview);
  };
  co_return settle(co_await run_blocking(std::move(job)));
}

boost::asio::awaitable<Answer> import_plugin(CommandCall call) {
  auto input = job_input(call, call.args.get<std::string>(0));
  auto job = [input]() -> std::expected<std::string, std::string> {
    auto id = install::import(*input->host, input->first);
    if (!id) return std::unexpected(std::move(id.error()));
    // Answers the id of the imported plugin as a JSON value, as the installation from the market
    // does.
    return app::compact(app::Json(*id));
  };
  co_return settle(co_await run_blocking(std::move(job)));
}

}  // namespace sonvex::commands::plugins
