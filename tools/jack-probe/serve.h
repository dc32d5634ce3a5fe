#pragma once

#include <string>

namespace quorvanta::probe
{

// Opens a probe with the given ports on the server and answers JSON lines on standard input until
// it ends; returns the exit status.
int serveLines(const std::string& server, const std::string& client, int outputs, int inputs);

} // namespace quorvanta::probe
