#pragma once
// A local HTTPS server for tests of outbound requests: tests/tools/https_fixture.py
// on 127.0.0.1 at a port it picks itself, with a fresh self-signed certificate for
// 127.0.0.1 and localhost (the CA file the client is given) and a second one that
// the server never uses (an untrusted CA). Routes: see the script.
//
//   HttpsServer server;
//   if (!server.available()) GTEST_SKIP() << server.why();
//   ASSERT_TRUE(server.start());
//   net::HttpClient client({.test_ca_file = server.ca_file()});
//   client.request({.url = server.url("/status/404")});
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sonvex-core/platform/child_process.hpp"
#include "sonvex-core/platform/program_lookup.hpp"

extern char** environ;

namespace sonvex_core::testing {

struct HttpsServerOptions {
  bool plain = false;               // HTTP instead of HTTPS
  std::filesystem::path root = {};  // what /files/ serves; none when empty
};

class HttpsServer {
 public:
  HttpsServer()
      : python_(platform::find_program("python3")), openssl_(platform::find_program("openssl")) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sonvex-https-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  ~HttpsServer() {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  [[nodiscard]] bool available() const { return python_ && openssl_ && !dir_.empty(); }
  [[nodiscard]] static const char* why() { return "python3 or openssl not installed"; }

  // Makes the certificates, starts the server and waits until it listens.
  [[nodiscard]] bool start(HttpsServerOptions options = {}) {
    plain_ = options.plain;
    if (!make_certificate("server") || !make_certificate("other")) return false;
    int out[2];
    if (::pipe(out) != 0) return false;
    const auto script =
        std::filesystem::path(SONVEX_SOURCE_DIR) / "tests" / "tools" / "https_fixture.py";
    std::vector<std::string> args = {python_->string(), script.string(),
                                     "--cert",          (dir_ / "server.pem").string(),
                                     "--key",           (dir_ / "server.key").string(),
                                     "--log",           log_file().string()};
    if (options.plain) args.emplace_back("--plain");
    if (!options.root.empty()) {
      args.emplace_back("--root");
      args.push_back(options.root.string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    const int rc = posix_spawn(&server_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The script prints "port N" once it listens; a dead script closes the pipe.
    std::string line;
    char c;
    while (rc == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (rc != 0) server_ = 0;
    if (rc != 0 || !line.starts_with("port ")) return false;
    port_ = std::stoi(line.substr(5));
    return true;
  }

  // "https://127.0.0.1:{port}{path}" (http with the plain option).
  [[nodiscard]] std::string url(std::string_view path) const {
    return (plain_ ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_) +
           std::string(path);
  }
  [[nodiscard]] int port() const { return port_; }
  // The server's own certificate, to be trusted by the client.
  [[nodiscard]] std::filesystem::path ca_file() const { return dir_ / "server.pem"; }
  // A certificate that did not sign the server's: trusting only it must fail.
  [[nodiscard]] std::filesystem::path untrusted_ca_file() const { return dir_ / "other.pem"; }
  // One line per request: "{METHOD} {path} range={Range header}".
  [[nodiscard]] std::filesystem::path log_file() const { return dir_ / "requests.log"; }
  [[nodiscard]] std::string log() const {
    std::ifstream in(log_file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  bool make_certificate(const std::string& name) const {
    auto ran = platform::run_program(
        *openssl_,
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
         "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-keyout", (dir_ / (name + ".key")).string(), "-out", (dir_ / (name + ".pem")).string()});
    return ran && ran->succeeded();
  }

  std::optional<std::filesystem::path> python_;
  std::optional<std::filesystem::path> openssl_;
  std::filesystem::path dir_;
  bool plain_ = false;
  int port_ = 0;
  pid_t server_ = 0;
};

}  // namespace sonvex_core::testing
