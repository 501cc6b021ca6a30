#pragma once

// Looking at other processes from a test: whether one has ended, and which ones carry a marker
// in their environment (a test variable, or the child marker of a run on a data folder).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process/proc_table.h"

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

// The live processes (ended ones left out) whose child marker names the data folder `data_dir`:
// every child started by a run on that folder, whoever started it.
std::vector<process::ProcessInfo> marked_processes(const std::filesystem::path& data_dir);

}  // namespace qb::testing
