#pragma once
// The log commands of the About page: the log file's path and content, its
// folder shown in the file manager, and its export through a save dialog. They
// only read or copy the file that the shell's log writes.
//
// Thread: the main thread. export_log's copy runs later on a thread of its own.
// Log target: sonvex::commands::about.
#include "app/commands/command_call.hpp"

namespace sonvex::commands::log {

[[nodiscard]] Answer get_log_path(CommandCall& call);
// The empty text while no log file exists.
[[nodiscard]] Answer get_log_content(CommandCall& call);
// Creates the folder when missing, then opens it.
[[nodiscard]] Answer open_log_dir(CommandCall& call);
// Answers null once the dialog is asked for; a failed copy is only logged.
[[nodiscard]] Answer export_log(CommandCall& call);

}  // namespace sonvex::commands::log
