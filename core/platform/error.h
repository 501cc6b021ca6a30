#pragma once

#include <string>
#include <system_error>

#include "core/errors/chain.h"

namespace qb::platform {

// The operating system's text for an error, with its numeric code, as in
// "No such file or directory (os error 2)". Used wherever an error text carries an OS cause.
std::string os_error_text(const std::error_code& ec);

// An I/O error: the operating system's text for `code`, keeping the kind.
errors::ChainError io_error(const std::error_code& code);

// The current errno as an error_code of the system category.
std::error_code last_error();

}  // namespace qb::platform
