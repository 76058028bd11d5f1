#pragma once
// One program per session: the first `sonvex` owns the name "com.quillmar.sonvex" on
// the session bus; a later launch asks that owner to bring its window forward and
// ends. Without a session bus every launch runs on its own.
//
//   auto claim = claim_instance();              // main thread, before the windows
//   if (claim.role == InstanceRole::Forwarded) return claim.exit_code;
//   set_instance_activation([shell] { ... });   // runs on the main loop
//
// Thread: main thread only.
#include <functional>
#include <string>

namespace sonvex::shell {

enum class InstanceRole {
  Primary,    // this process is the one instance
  Forwarded,  // another one runs and was asked to come forward
  Unguarded,  // no session bus: no way to tell, this process runs
};

struct InstanceClaim {
  InstanceRole role = InstanceRole::Unguarded;
  int exit_code = 0;    // Forwarded: 0 once the running one answered, else 1
  std::string message;  // what the launch says on standard output or error
};

[[nodiscard]] InstanceClaim claim_instance();

// What a later launch's request does in the primary instance.
void set_instance_activation(std::function<void()> activate);

}  // namespace sonvex::shell
