// The server's log: one line per event on standard output, flushed at once, so that an operator
// who follows it (or the service manager that keeps it) sees each line as it happens.
#pragma once

#include <iostream>
#include <string>

namespace signaling {

inline void log_line(const std::string& line) { std::cout << line << std::endl; }

}  // namespace signaling
