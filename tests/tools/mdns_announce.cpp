// Announces one service the way the server does, for the mDNS tests of the
// services that sonvex-cli serve does not announce itself:
//
//   mdns-announce audio|web BIND_ADDRESS PORT
//
// Logs to standard error, prints "announced" (or exits 1 with the error), and
// withdraws the service on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <string>

#include "sonvex-core/discovery/mdns_announcement.hpp"
#include "sonvex-log/log.hpp"

int main(int argc, char** argv) {
  const std::string kind = argc == 4 ? argv[1] : "";
  if (kind != "audio" && kind != "web") {
    std::fprintf(stderr, "usage: mdns-announce audio|web BIND_ADDRESS PORT\n");
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the worker threads inherit it

  sonvex_log::add_sink(sonvex_log::make_stderr_sink());
  namespace discovery = sonvex_core::discovery;
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[3]));
  auto registration = kind == "web" ? discovery::register_web_service(argv[2], port)
                                    : discovery::register_audio_service(argv[2], port);
  if (!registration) {
    std::fprintf(stderr, "mdns-announce: %s\n", registration.error().c_str());
    return 1;
  }
  std::printf("announced\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  discovery::unregister_service(std::move(*registration));
  sonvex_log::flush_all();
  return 0;
}
