#pragma once
// The test hook (built with SONVEX_TEST_HOOKS, started only when SONVEX_TEST_HOOK
// names a socket path): a Unix socket, mode 0600, taking one JSON request per line
// and answering one JSON line each:
//   {"op":"windows"}                          label, visible, size, position, url, ready_ms
//   {"op":"eval","label":L,"body":JS}         the async function body's result or error
//   {"op":"snapshot","label":L,"path":P}      the view as a PNG file
//   {"op":"emit","event":E,"payload":J,"count":N,"rate":R}  events from a plain thread
//   {"op":"queued","label":L}                 events waiting for that page
//   {"op":"service","call":C,…}               register_hotkey, notify, open_window, open_url
//   {"op":"hotkey_events"}                    the texts hotkey callbacks received
//   {"op":"tray"}                             how often the tray menu was built
// Answers: {"ok":true,…} or {"ok":false,"error":"…"}.
#include <filesystem>
#include <memory>

namespace sonvex::shell {

class GtkShell;

// Errors are logged; the program runs on without the hook.
void start_test_hook(std::shared_ptr<GtkShell> shell, const std::filesystem::path& socket_path);

}  // namespace sonvex::shell
