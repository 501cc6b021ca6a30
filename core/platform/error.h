#pragma once

#include <string>
#include <system_error>

namespace qb::platform {

// The operating system's text for an error, with its numeric code, as in
// "No such file or directory (os error 2)". Used wherever an error text carries an OS cause.
std::string os_error_text(const std::error_code& ec);

// The current errno as an error_code of the system category.
std::error_code last_error();

}  // namespace qb::platform
