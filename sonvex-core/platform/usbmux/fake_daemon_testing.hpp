#pragma once
// Header-only so that the tests of several folders can use it.
//
// A scripted usbmux daemon (testdata/fake_usbmuxd.py) in a process of its own, on
// a Unix socket in a fresh temporary folder or on loopback TCP.
// USBMUXD_SOCKET_ADDRESS points at it while it lives, so no daemon of the machine
// ever answers a test.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sonvex-audio/json_instances.hpp"

extern char** environ;

namespace sonvex_core::platform::usbmux::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class FakeDaemon {
 public:
  // A list plays one step per daemon connection; an object plays an attached phone
  // whose side listens on phone_port() (see the script's own description).
  FakeDaemon(const Json& script, bool unix_socket) {
    char tmpl[] = "/tmp/sonvex-usbmux-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::ofstream(dir_ / "script.json") << script.dump();
    const std::string script_path = (dir_ / "script.json").string();
    const std::string ready = (dir_ / "ready").string();
    const std::string log = (dir_ / "log").string();
    const std::string sock = (dir_ / "mux.sock").string();
    const std::string program =
        std::string(SONVEX_SOURCE_DIR) + "/sonvex-core/platform/usbmux/testdata/fake_usbmuxd.py";
    // Tests may narrow PATH (to fake programs of their own), so the system's
    // interpreter is taken by its path where it has one.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args{python, program, script_path, ready, log};
    if (unix_socket) args.push_back(sock);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start python3");
    }
    // Generous: a loaded machine may take long to start the interpreter.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(ready)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the fake daemon exited early");
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no fake daemon");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(ready);
    std::getline(in, address_);
    if (std::string line; std::getline(in, line)) {
      phone_port_ = static_cast<std::uint16_t>(std::stoi(line));
    }
    if (const char* v = std::getenv("USBMUXD_SOCKET_ADDRESS")) saved_ = v;
    setenv("USBMUXD_SOCKET_ADDRESS", address_.c_str(), 1);
  }

  ~FakeDaemon() {
    if (saved_) {
      setenv("USBMUXD_SOCKET_ADDRESS", saved_->c_str(), 1);
    } else {
      unsetenv("USBMUXD_SOCKET_ADDRESS");
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // The requests received so far, one object per request.
  [[nodiscard]] std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "log");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // The bodies of the requests of one message type.
  [[nodiscard]] std::vector<Json> requests_of(std::string_view message_type) const {
    std::vector<Json> out;
    for (auto& r : requests()) {
      if (r["body"]["MessageType"] == message_type) out.push_back(r["body"]);
    }
    return out;
  }

  [[nodiscard]] const fs::path& dir() const { return dir_; }
  // Where a phone-script daemon's phone side listens; 0 for a list script.
  [[nodiscard]] std::uint16_t phone_port() const { return phone_port_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::uint16_t phone_port_ = 0;
  std::optional<std::string> saved_;
};

// A device-list entry of a phone on USB.
inline Json usb_device(std::uint64_t id) {
  return {{"DeviceID", 99}, {"Properties", {{"ConnectionType", "USB"}, {"DeviceID", id}}}};
}

// A phone-script daemon listing these entries every time.
inline Json phone_script(Json device_list) {
  return {{"listings", Json::array({{{"reply", {{"DeviceList", std::move(device_list)}}}}})}};
}

}  // namespace sonvex_core::platform::usbmux::testing
