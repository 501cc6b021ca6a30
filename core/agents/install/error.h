#pragma once

// The error of the install steps: a chain of messages, the outermost context first and the
// failing operation's own message last. An I/O failure keeps its kind in `code()`; a failure
// that is only a text has an empty code.

#include "core/errors/chain.h"

namespace qb::agents::install {

using InstallError = errors::ChainError;

}  // namespace qb::agents::install
