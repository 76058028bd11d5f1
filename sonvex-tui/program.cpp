/*
 * Takes the process from the command line to its exit status. Arguments are parsed before the
 * logger is installed, so help and refusals are plain prints. Signals, options and the front-end
 * lock follow in turn, and a failure in one of them ends in fail. serve::run then takes both ends
 * of the channel and returns once the screen is done.
 */
#include "sonvex-tui/program.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "sonvex-core/mode_lock.hpp"
#include "sonvex-core/runtime/runtime.hpp"
#include "sonvex-core/terminal/interrupt.hpp"
#include "sonvex-core/terminal/process.hpp"
#include "sonvex-core/terminal/server_driver.hpp"
#include "sonvex-tui/args.hpp"
#include "sonvex-tui/logger.hpp"
#include "sonvex-tui/serve.hpp"
#include "sonvex-tui/term/text.hpp"
#include "sonvex-tui/tui/screen.hpp"

namespace sonvex_tui {
namespace {

namespace mode_lock = sonvex_core::mode_lock;
namespace terminal = sonvex_core::terminal;

// The receiver goes before the error is printed: with it gone, a late log record takes the
// logger's fallback path instead of a queue that nobody reads.
[[noreturn]] void fail(std::optional<EventSender>& sender, std::optional<EventReceiver>& receiver,
                       const std::string& error) {
  // Lines still queued are dropped with the channel.
  receiver.reset();
  sender.reset();
  auto line = fmt::format("error: {}\n", error);
  std::fwrite(line.data(), 1, line.size(), stderr);
  terminal::end_process(1);
}

}  // namespace

void main(int argc, char** argv) {
  // A closed terminal must not end a serving process (and leave its lock).
  ::signal(SIGPIPE, SIG_IGN);
  term::use_utf8_characters();
  // Held by pointer so that construction can sit inside the try while the object outlives it.
  std::unique_ptr<sonvex_core::runtime::Runtime> runtime;
  try {
    runtime = std::make_unique<sonvex_core::runtime::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }

  auto parsed = parse_args(std::vector<std::string>(argv, argv + argc));
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fwrite(exit->out.data(), 1, exit->out.size(), stdout);
    std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
    terminal::end_process(exit->code);
  }
  const auto& args = std::get<terminal::ServeArgs>(parsed);

  auto [tx, rx] = sonvex_core::runtime::make_unbounded_channel<TuiEvent>();
  std::optional<EventSender> sender(std::move(tx));
  std::optional<EventReceiver> receiver(std::move(rx));
  // The logger gets its own copy of the sender, which leaves this one free to be moved into
  // serve::run.
  TuiLogger::init(*sender);

  // SIGINT, SIGTERM and SIGHUP end the screen like the quit key, and stay
  // caught until the process ends: a hung-up terminal sends more than one, and
  // the server must still stop and the lock go.
  auto stop = terminal::InterruptListener::listen({SIGINT, SIGTERM, SIGHUP});
  if (!stop) fail(sender, receiver, stop.error());
  const int stop_fd = (*stop)->signal_fd();
  auto options = terminal::resolve_serve_options(args);
  if (!options) fail(sender, receiver, options.error());
  // Taken after the signals and options are settled, so a failure in those steps has no lock to
  // give back.
  if (auto locked = mode_lock::acquire(mode_lock::FrontendMode::Tui); !locked) {
    fail(sender, receiver, locked.error());
  }

  auto driver = terminal::make_server_driver(*runtime, {.spectrum_streaming = true});
  serve::ScreenLoop screen = [stop_fd](EventReceiver events,
                                       std::shared_ptr<sonvex_core::server::ServerState> server,
                                       std::uint16_t port, std::string mode) {
    return tui::run_tui(std::move(events), std::move(server), port, std::move(mode), stop_fd);
  };
  auto ran = serve::run(std::move(*sender), std::move(*receiver), *options,
                        {driver.get(), std::move(screen), stderr});
  sender.reset();
  receiver.reset();
  // Released before the result is looked at, because fail does not return and nothing after it
  // would run.
  mode_lock::release();
  if (!ran) fail(sender, receiver, ran.error());
  // The driver was built on the runtime, so it is destroyed before the runtime shuts down.
  driver.reset();
  runtime->shutdown();
  terminal::end_process(0);
}

}  // namespace sonvex_tui
