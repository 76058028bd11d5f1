#pragma once
// plugin-host run DIR [--config KEY=JSON]... [OP]...: loads the plugin of DIR
// against a host that prints every call, runs init, the OPs and deinit, then
// releases the plugin. Returns the exit status.
#include <string>
#include <vector>

int run_plugin(const std::vector<std::string>& args);
