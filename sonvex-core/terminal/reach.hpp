#pragma once
// What a console program tells the user once its server runs: where the phone's voice
// is played, and how a phone reaches this PC (the addresses the mDNS announcement
// carries, or the page to open in web mode).
//
// Thread: any; the address lookup reads the system's adapters.
#include <optional>
#include <string>
#include <vector>

#include "sonvex-core/session/opened_output.hpp"
#include "sonvex-core/terminal/serve_options.hpp"

namespace sonvex_core::terminal {

// "Playing into: NAME\n", with what a fallback to the default device means (the
// requested device was not found, or there is no virtual microphone), or that no
// device is open yet and the output keeps trying.
[[nodiscard]] std::string playing_into_line(const std::optional<session::OpenedOutput>& opened,
                                            const std::optional<std::string>& requested = {});

// The addresses a phone uses, best first: the mDNS announcement's for the bind address.
[[nodiscard]] std::vector<std::string> phone_addresses(const ServeOptions& options);

// The lines naming those addresses with the ports (wifi), or the https addresses to
// open on the phone (web); nothing in usb mode, where the phone comes over the cable.
[[nodiscard]] std::string reach_lines(const ServeOptions& options,
                                      const std::vector<std::string>& addresses);

}  // namespace sonvex_core::terminal
