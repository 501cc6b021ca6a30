#pragma once

// What the program puts into a project folder for the agents it runs there (their skills and
// MCP entries) lasts as long as the program's sessions in that folder: each session holds a
// lease on the folder, and when the last lease goes the folder is given back as it was.
//
// The record (the data folder's state/project-files.json, mode 0600) lists per folder the
// sessions that hold it, each by its process id and that process's start time, so that a
// session of a run that has ended (a crash, a kill) is known as such, and every change the
// program made there: each file written with the bytes and mode it had before (or that it did
// not exist) and a digest of what the program wrote, the folders it made and the lines it added
// to the repository's info/exclude (every file it creates in a git work tree is listed there,
// so that `git status` stays clean and nothing of it is committed by accident).
//
// Giving a folder back: a file that still holds what the program wrote gets its old bytes and
// mode back, or goes when it did not exist; a file changed since then (by the user or an agent)
// keeps the change and loses only the program's MCP entry; the folders made go when they are
// empty, the exclude lines go. Nothing is written or deleted through a symbolic link planted
// in the folder.
//
// All of it is blocking file work, serialised by a lock on the record (between processes) and
// a mutex (between threads).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qb::agents::project_files {

inline constexpr std::string_view kRecordFileName = "project-files.json";

class Lease;

// Runs `install` (the writes of an agent start: skills and MCP entry of `agent_id` in
// `workspace`) and records what it changed. On success the session holds a lease on the folder
// (an empty lease when the program has put nothing there and no other session holds it). On
// failure the error of `install` is returned unchanged, or the record's ("record project files:
// <cause>"); what the failed install changed is given back at once unless another session
// holds the folder.
std::expected<Lease, std::string> open_session(
    std::string_view agent_id, const std::filesystem::path& workspace,
    const std::function<std::expected<void, std::string>()>& install);

// Gives back every folder whose sessions have all ended: those of runs that are gone, and with
// `this_run_ended` those of this process too (its stop). Failures are logged.
void sweep(bool this_run_ended);

// One session's hold on a project folder.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  // Releases the lease: blocking file work (on the runtime thread, move it to the blocking pool
  // first).
  ~Lease();

  bool held() const { return id_ != 0; }
  const std::filesystem::path& folder() const { return folder_; }

  // Ends the session; the folder's last session gives the folder back. Does nothing the second
  // time.
  void release();

  // Leaves the session to go on outside this process (a launch into a terminal of its own): the
  // lease stays in the record and counts as ended once this process is gone, at the next sweep
  // or when another session of the folder ends.
  void detach() { id_ = 0; }

 private:
  friend std::expected<Lease, std::string> open_session(
      std::string_view, const std::filesystem::path&,
      const std::function<std::expected<void, std::string>()>&);
  Lease(std::filesystem::path record, std::filesystem::path folder, std::uint64_t id)
      : record_(std::move(record)), folder_(std::move(folder)), id_(id) {}

  std::filesystem::path record_;
  std::filesystem::path folder_;
  std::uint64_t id_ = 0;
};

}  // namespace qb::agents::project_files
