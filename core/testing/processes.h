#pragma once

// Looking at other processes from a test: whether one has ended, and which ones carry a marker
// in their environment.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace qb::testing {

// Whether no process `pid` exists any more: it has ended and been reaped.
bool process_gone(pid_t pid);

// Whether process `pid` has ended: gone, or a zombie that its parent has not reaped yet.
bool process_ended(pid_t pid);

// Whether process `pid` is gone (process_gone) within `limit`.
bool gone_within(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether process `pid` has ended (process_ended) within `limit`.
bool ended_within(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The number of live processes whose environment holds exactly `entry` ("NAME=value").
int processes_with_env(const std::string& entry);

// Whether every process carrying `entry` is gone within `limit`.
bool no_process_with_env(const std::string& entry,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace qb::testing
