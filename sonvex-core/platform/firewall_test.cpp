/*
 * Checks the firewall command text, the refusal of unsuitable paths and the reported outcomes.
 * FakePowerShell records the arguments and plays back queued results, so no prompt appears and no
 * rule is added.
 */
#include "sonvex-core/platform/firewall.hpp"

#include <gtest/gtest.h>

#include "sonvex-core/platform/powershell_fake.hpp"
#include "sonvex-log/sink.hpp"

namespace sonvex_core::platform::firewall {
namespace {

// Spells the expected line out in full instead of calling rule_command_line, so a change in either
// rule's wording fails the tests.
std::string rules_for(std::string_view path) {
  return fmt::format(
      "netsh advfirewall firewall add rule name=\"Sonvex App (TCP-In)\" dir=in action=allow "
      "program=\"{0}\" protocol=TCP enable=yes & "
      "netsh advfirewall firewall add rule name=\"Sonvex App (UDP-In)\" dir=in action=allow "
      "program=\"{0}\" protocol=UDP enable=yes",
      path);
}

TEST(FirewallRules, CommandLineNamesTheProgramInQuotes) {
  // Spaces, parentheses and a single quote are accepted, as the double quotes around the path
  // cover them.
  for (const char* path :
       {"C:\\Program Files\\Sonvex\\sonvex.exe", "C:\\Program Files (x86)\\O'Neil\\sonvex.exe"}) {
    EXPECT_EQ(rule_command_line(path), rules_for(path));
  }
  // PowerShell's literal doubles the quote; cmd then sees the path intact.
  EXPECT_EQ(elevation_command(rules_for("C:\\O'Neil\\sonvex.exe")),
            fmt::format("Start-Process cmd -ArgumentList '/c {}' -Verb RunAs -WindowStyle Hidden",
                        rules_for("C:\\O''Neil\\sonvex.exe")));
}

TEST(FirewallRules, RefusesPathsTheInterpreterWouldMisread) {
  // Puts each refused character into the path in turn, so dropping one from the check fails here
  // with the path printed.
  for (char c : std::string("&|^%<>\"")) {
    const std::string path = fmt::format("C:\\a{}b\\sonvex.exe", c);
    FakePowerShell shell;
    auto got = request_firewall_rules(shell, path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(),
              fmt::format("the program path holds '{}', which the command interpreter would "
                          "misread",
                          c));
    // The refusal must come before the shell is used, not from a failed run.
    EXPECT_TRUE(shell.calls().empty());
  }
}

TEST(FirewallRules, ReportsThePromptsOutcome) {
  sonvex_log::ScopedCapture capture;
  FakePowerShell shell;
  // The queued results are used in order: the first request sees exit code 1, the second a shell
  // that did not start. The two later requests find the queue empty and succeed.
  shell.push(FakePowerShell::exited(1));
  shell.push(std::unexpected(RunError{RunError::Kind::SpawnFailed, "No such file or directory"}));
  EXPECT_EQ(request_firewall_rules(shell, "C:\\S\\sonvex.exe"),
            std::unexpected("Failed to execute firewall rule addition"));
  EXPECT_EQ(request_firewall_rules(shell, "C:\\S\\sonvex.exe"),
            std::unexpected("No such file or directory"));
  // The log line belongs to success alone, so two failed requests must leave none.
  EXPECT_TRUE(capture.matching("Requested firewall permission").empty());

  // Twice with consent: both rule commands twice, no earlier rule looked for.
  ASSERT_TRUE(request_firewall_rules(shell, "C:\\S\\sonvex.exe"));
  ASSERT_TRUE(request_firewall_rules(shell, "C:\\S\\sonvex.exe"));
  auto calls = shell.calls();
  // Two failed and two successful requests make four calls, and calls[3] is the last successful
  // one.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3], (std::vector<std::string>{
                          "-Command", elevation_command(rules_for("C:\\S\\sonvex.exe"))}));
  auto lines = capture.matching("Requested firewall permission on Windows");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "sonvex_core::platform::firewall");

  EXPECT_EQ(request_firewall_rules(), std::unexpected(std::string(kNotWindows)));
}

}  // namespace
}  // namespace sonvex_core::platform::firewall
