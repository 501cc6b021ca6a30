#pragma once

#include <string>
#include <string_view>

namespace qb::util {

// The version of the program ("0.7.25"): the project version of the build, the one place it is
// defined. Every part that names the program's version (the app info, the MCP and ACP handshakes,
// the dashboard, download requests, migration backups) takes it from here.
std::string_view program_version();

// The User-Agent of the program's own HTTP requests: "Quillbay/" and the program version.
std::string user_agent();

}  // namespace qb::util
