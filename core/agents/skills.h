#pragma once

// The program's skill documents in an agent's workspace: written before the agent starts there,
// and the copies that earlier versions put under the home directory removed. Every operation is
// blocking file work on the calling thread and logs under "common::agent::skills".

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/resources/agent_def.h"

namespace qb::agents {

// A failed integration step: what was being done ("Write <path>") and, when a lower layer
// failed, that failure's text.
struct IntegrationError {
  std::string context;
  std::optional<std::string> cause;

  const std::string& message() const { return context; }
  // The context, then ": " and the cause when there is one.
  std::string chained() const;
};
static_assert(errors::Error<IntegrationError>);

using IntegrationResult = std::expected<void, IntegrationError>;

// The whole file; "Read <path>" over the operating system's error on failure.
std::expected<std::string, IntegrationError> read_text_file(const std::filesystem::path& path);

// Refuses `target` when any existing path component from below `base` down to `target` itself
// is a symbolic link, so nothing is written or deleted through a link planted in a workspace.
IntegrationResult refuse_symlinks_below(const std::filesystem::path& base,
                                        const std::filesystem::path& target);

}  // namespace qb::agents

namespace qb::agents::skills {

struct Skill {
  std::string_view name;
  std::string_view text;  // the whole file, CR LF line endings
};

// The skills of an agent in their order, with that agent's texts (default texts for ids that
// have no variant of their own).
std::vector<Skill> skills_for_agent(std::string_view agent_id);

// base/configured, and for folder style its parent (the skill named after the folder lands in
// the configured folder itself, the others beside it).
std::filesystem::path skills_root(const std::filesystem::path& base, std::string_view configured,
                                  bool file_style);

// The files install_skills writes for `agent_id` into `workspace`, in its order.
std::vector<std::filesystem::path> project_skill_paths(std::string_view agent_id,
                                                       const std::filesystem::path& workspace);

// Writes the skills of `agent_id` into `workspace` after deleting retired ones.
IntegrationResult install_skills(std::string_view agent_id, const std::filesystem::path& workspace);

// Removes the program's skills from the agent's skill folder under the home directory.
IntegrationResult remove_global_skills(std::string_view agent_id);

IntegrationResult write_skill_file(std::string_view agent_id, std::string_view skill_name,
                                   const std::filesystem::path& path, std::string_view text);

IntegrationResult remove_retired_skill(std::string_view agent_id,
                                       const resources::AgentGlobalConfig& config,
                                       const std::filesystem::path& root,
                                       std::string_view skill_name);

// Whether `path` is a regular file whose text contains "Quillbay" or "quillbay".
std::expected<bool, IntegrationError> is_managed_skill_file(const std::filesystem::path& path);

// The home directory, or "Cannot determine home directory" when none is known.
std::expected<std::filesystem::path, IntegrationError> require_home_dir();

}  // namespace qb::agents::skills
