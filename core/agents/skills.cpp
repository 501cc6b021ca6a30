/*
 * Writes the skill documents for a coding agent into a workspace and deletes outdated copies there
 * and under the home directory. The documents are assembled once per process from front matter and
 * embedded bodies, then handed out as views. An agent's configuration decides where they go: file
 * style puts name.extension straight into a root, folder style puts name/SKILL.md there.
 * Installing first clears retired skills from the agent's roots, then writes the current ones to
 * the first root, checking paths for symbolic links beforehand. Work stops at the first error and
 * what was already done stays.
 */
#include "core/agents/skills.h"

#include <sys/stat.h>

#include <array>
#include <map>
#include <system_error>

#include "core/config/paths.h"
#include "core/fs/atomic.h"
#include "core/fs/read.h"
#include "core/log/log.h"
#include "core/platform/error.h"
#include "core/resources/agents.h"
#include "core/resources/embedded.h"
#include "core/text/unicode.h"

namespace qb::agents {

// message() leaves the cause out, so use this where the system's reason matters: context "Write
// /w/a" with cause "disk full" gives "Write /w/a: disk full".
std::string IntegrationError::chained() const {
  return cause ? context + ": " + *cause : context;
}

// No UTF-8 check happens here; a caller that needs valid text tests it itself, as
// is_managed_skill_file does.
std::expected<std::string, IntegrationError> read_text_file(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) {
    return std::unexpected(IntegrationError{"Read " + text::path_display(path),
                                            platform::os_error_text(bytes.error().cause)});
  }
  return std::move(*bytes);
}

// Walks down one component at a time: for base /w and target /w/.cursor/rules/quillbay.mdc it
// looks at /w/.cursor, /w/.cursor/rules and the file. The base itself is not examined and may be a
// link. `target` must lie below `base`, because only the components of the relative path are
// checked.
IntegrationResult refuse_symlinks_below(const std::filesystem::path& base,
                                        const std::filesystem::path& target) {
  const std::filesystem::path relative = target.lexically_relative(base);
  std::filesystem::path current = base;
  for (const std::filesystem::path& part : relative) {
    // lexically_relative gives "." when both paths are equal.
    if (part.empty() || part == ".") continue;
    current /= part;
    struct stat st {};
    // lstat describes the link itself; stat would follow it and S_ISLNK could not hold.
    if (::lstat(current.c_str(), &st) != 0) break;  // nothing further exists
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(IntegrationError{
          "Refusing to write through a symbolic link: " + text::path_display(current), {}});
    }
  }
  return {};
}

}  // namespace qb::agents

namespace qb::agents::skills {
namespace {

constexpr std::string_view kLogTarget = "common::agent::skills";
// Names that are no longer installed but still deleted by install_skills and remove_global_skills.
// Retiring another skill means adding its name here, raising the array size and taking it out of
// skill_sets.
constexpr std::array<std::string_view, 1> kRetiredSkills{"qb-md-preview"};

// Gives std::filesystem failures the shape read_text_file uses: the step as context, the system's
// text as cause.
IntegrationError io_error(std::string context, const std::error_code& ec) {
  return IntegrationError{std::move(context), platform::os_error_text(ec)};
}

std::string display(const std::filesystem::path& path) {
  return text::path_display(path);
}

// ---- The documents ----

constexpr std::string_view kQuillbayDefault =
    "name: quillbay\n"
    "description: Hands over the current coding session so the user can continue the "
    "conversation on another device via any IM channel connected to Quillbay. Generates a "
    "/pickup command and copies it to the clipboard. Use when the user says \"/quillbay "
    "handover\", \"hand over this session\", \"continue on my phone\", \"transfer to mobile\", or "
    "similar session transfer requests.\n";
// Front matter blocks use bare LF and must end with one, because document() puts the closing "---"
// directly after them and converts the line endings itself.
constexpr std::string_view kQuillbayAgent =
    "name: quillbay\n"
    "description: Hand over your current coding session so the user can continue the "
    "conversation on their phone or another device via any IM channel connected to Quillbay. "
    "Use when the user says \"/quillbay handover\", \"hand over this session\", \"continue on my "
    "phone\", or similar session transfer requests.\n";
constexpr std::string_view kQuillbayKiro =
    "inclusion: always\n"
    "name: quillbay\n"
    "description: Hand over the current coding session to Quillbay so the user can continue on "
    "their phone or another device\n";
// Has no name field, unlike the other variants; the skill's name is in the file name,
// quillbay.mdc.
constexpr std::string_view kQuillbayCursor =
    "description: \"Hand over the current coding session to Quillbay so the user can continue on "
    "their phone or another device\"\n"
    "alwaysApply: false\n";

constexpr std::string_view kSessionDefault =
    "name: qb-session\n"
    "description: Resolves the current Quillbay session ID for use by other skills. Use when "
    "another skill (qb-preview, quillbay handover) needs session context, or when the user asks "
    "\"what is my session ID\", \"get session info\", or \"check session status\".\n";
constexpr std::string_view kSessionAgent =
    "name: qb-session\n"
    "description: Resolve your current session ID for use with other Quillbay tools. Called by "
    "other skills that need session context (e.g. qb-preview, quillbay handover).\n";
constexpr std::string_view kSessionKiro =
    "inclusion: always\n"
    "name: qb-session\n"
    "description: Resolve your current session ID for use with other Quillbay tools\n";
constexpr std::string_view kSessionCursor =
    "description: \"Resolve your current session ID for use with other Quillbay tools\"\n"
    "alwaysApply: false\n";

// A macro rather than a constant, since the compiler joins adjacent string literals but not
// string_view objects. It keeps one wording for the three preview variants.
#define QB_PREVIEW_DESCRIPTION                                                                 \
  "description: Start a Quillbay Preview for either a running local web server or a Markdown " \
  "file. Use after starting a dev server, after creating or updating Markdown, or when the "   \
  "user asks to preview a browsable artifact."
// The macro ends without a line break, so this variant can add a sentence to the description; the
// other two close the line at once.
constexpr std::string_view kPreviewDefault =
    "name: qb-preview\n" QB_PREVIEW_DESCRIPTION
    " Only available when the Quillbay MCP server is connected.\n";
constexpr std::string_view kPreviewKiro =
    "inclusion: always\n"
    "name: qb-preview\n" QB_PREVIEW_DESCRIPTION "\n";
constexpr std::string_view kPreviewCursor = QB_PREVIEW_DESCRIPTION
    "\n"
    "alwaysApply: false\n";
#undef QB_PREVIEW_DESCRIPTION

// The value is quoted because a plain YAML value cannot contain the ": " after "Codex only". The
// inner quotes therefore need a backslash in the document itself, written \\\" here.
constexpr std::string_view kCollabCodex =
    "name: agent-collaboration\n"
    "description: \"Codex only: initialize and wait for Quillbay Codex subagents in a "
    "multi-agent coding turn. Use when the user's message starts with \\\"subagent=\\\", "
    "especially \\\"subagent=parallel\\\".\"\n";
constexpr std::string_view kCollabClaude =
    "name: agent-collaboration\n"
    "description: Initialize and wait for Quillbay subagents in a multi-agent coding turn. Use "
    "when the user's message starts with \"subagent=\", especially \"subagent=parallel\".\n";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// matched again: "a\nb" becomes "a\r\nb" with the match at 1 and the next search at 3. Without
// that step, turning LF into CR LF would not end. `from` must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Front matter, an empty line and the body, with every line ending CR LF.
std::string document(std::string_view front_matter, std::string_view body_path,
                     std::string_view agent_kind,
                     std::string_view default_kind_rule = "Use `codex` for subagents by default.") {
  // The path is relative to the embedded "skills/" folder. A body that is not embedded makes
  // value() below throw std::bad_optional_access, so a new entry in skill_sets needs its resource
  // too.
  const std::optional<std::string_view> body =
      resources::embedded_file("skills/" + std::string(body_path));
  std::string lf = "---\n" + std::string(front_matter) + "---\n\n" + std::string(body.value());
  // Placeholders are replaced in the joined text, so they work in front matter as well as in the
  // body.
  lf = replace_all(std::move(lf), "{{agent_kind}}", agent_kind);
  lf = replace_all(std::move(lf), "{{default_kind_rule}}", default_kind_rule);
  if (!lf.ends_with('\n')) lf.push_back('\n');
  // Comes last so that front matter, body and the added final line break are all converted. Bodies
  // must be stored with bare LF, or a CR LF would turn into CR CR LF.
  return replace_all(std::move(lf), "\n", "\r\n");
}

// A vector because order counts: install_skills writes and project_skill_paths lists the skills in
// this order.
struct SkillSet {
  std::vector<std::pair<std::string, std::string>> skills;  // name, text
};

// Built on the first call, under the language's thread-safe initialization of local statics. The
// map is allocated and not freed, so the views that skills_for_agent hands out stay valid even
// while other statics are destroyed at exit. std::less<> allows a lookup by string_view without
// building a string.
const std::map<std::string, SkillSet, std::less<>>& skill_sets() {
  static const auto* sets = [] {
    // The default set must be filled before codex's, which starts as a copy of it and then gains
    // agent-collaboration. Codex's preview text thus keeps "<current Quillbay agent ID>" where
    // other variants name their agent.
    auto* out = new std::map<std::string, SkillSet, std::less<>>;
    const auto preview = [](std::string_view fm, std::string_view kind) {
      return std::pair<std::string, std::string>{"qb-preview",
                                                 document(fm, "qb-preview/body.md", kind)};
    };
    (*out)[""] = {{
        {"quillbay", document(kQuillbayDefault, "quillbay/default.md", "")},
        {"qb-session", document(kSessionDefault, "qb-session/default.md", "")},
        preview(kPreviewDefault, "<current Quillbay agent ID>"),
    }};
    (*out)["codex"] = (*out)[""];
    (*out)["codex"].skills.emplace_back(
        "agent-collaboration", document(kCollabCodex, "agent-collaboration/body.md", "codex"));
    (*out)["claude"] = {{
        {"quillbay", document(kQuillbayAgent, "quillbay/agent.md", "claude")},
        {"qb-session", document(kSessionAgent, "qb-session/claude.md", "claude")},
        preview(kPreviewDefault, "claude"),
        {"agent-collaboration",
         document(kCollabClaude, "agent-collaboration/body.md", "claude",
                  "Use `codex` for subagents by default, even when the host is Claude Code.")},
    }};
    (*out)["gemini"] = {{
        {"quillbay", document(kQuillbayAgent, "quillbay/gemini.md", "gemini")},
        {"qb-session", document(kSessionAgent, "qb-session/agent.md", "gemini")},
        preview(kPreviewDefault, "gemini"),
    }};
    (*out)["qwen-code"] = {{
        {"quillbay", document(kQuillbayAgent, "quillbay/agent.md", "qwen-code")},
        {"qb-session", document(kSessionAgent, "qb-session/agent.md", "qwen-code")},
        preview(kPreviewDefault, "qwen-code"),
    }};
    (*out)["kiro"] = {{
        {"quillbay", document(kQuillbayKiro, "quillbay/rules.md", "kiro")},
        {"qb-session", document(kSessionKiro, "qb-session/kiro.md", "kiro")},
        preview(kPreviewKiro, "kiro"),
    }};
    (*out)["cursor"] = {{
        {"quillbay", document(kQuillbayCursor, "quillbay/rules.md", "cursor")},
        {"qb-session", document(kSessionCursor, "qb-session/cursor.md", "cursor")},
        preview(kPreviewCursor, "cursor"),
    }};
    return out;
  }();
  return *sets;
}

// ---- Paths ----

std::optional<std::string> file_extension(const resources::AgentGlobalConfig& config) {
  // No value means folder style. Callers rely on this as the switch between the two layouts.
  if (!config.skill_filename) return std::nullopt;
  const std::string& name = *config.skill_filename;
  const std::size_t dot = name.rfind('.');
  // "rule.mdc" gives "mdc"; a name without a dot is taken as the extension itself.
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// With root /w/.cursor/rules and extension "mdc", quillbay lands in /w/.cursor/rules/quillbay.mdc;
// with root /w/.claude/skills and no extension, in /w/.claude/skills/quillbay/SKILL.md.
std::filesystem::path skill_path(const std::filesystem::path& root, std::string_view name,
                                 const std::optional<std::string>& extension) {
  if (extension) return root / (std::string(name) + "." + *extension);
  return root / std::filesystem::path(name) / "SKILL.md";
}

// The error_code overload keeps this from throwing: a path that is missing or cannot be examined
// counts as no plain file. Links are followed, so a link to a regular file passes.
bool is_plain_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && !ec;
}

}  // namespace

// The views point into the static sets, so callers may keep them after the vector is gone.
std::vector<Skill> skills_for_agent(std::string_view agent_id) {
  const auto& sets = skill_sets();
  auto it = sets.find(agent_id);
  if (it == sets.end()) it = sets.find("");
  std::vector<Skill> out;
  for (const auto& [name, text] : it->second.skills) out.push_back({name, text});
  return out;
}

// In folder style the configured path names one skill's folder, and dropping its last part gives
// the root for all of them: ".claude/skills/quillbay" under /w gives /w/.claude/skills. In file
// style ".cursor/rules" is already the shared folder and stays whole.
std::filesystem::path skills_root(const std::filesystem::path& base, std::string_view configured,
                                  bool file_style) {
  std::filesystem::path joined = base / std::filesystem::path(configured);
  if (file_style || !joined.has_parent_path()) return joined;
  return joined.parent_path();
}

// An existing regular file is replaced without a look at its text, so a user's edits do not
// survive an install. Checking for links is the caller's part; install_skills does it before the
// call.
IntegrationResult write_skill_file(std::string_view agent_id, std::string_view skill_name,
                                   const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  // Catches a directory sitting at the file's place before anything is created. An error from the
  // status call is let through, since a missing file is the normal case on a first install.
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    return std::unexpected(
        IntegrationError{"reserved skill path is not a file: " + display(path), {}});
  const std::filesystem::path parent = path.parent_path();
  // Succeeds when the folders already exist, so repeated installs pass.
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(io_error("Create " + display(parent), ec));
  if (auto written = fs::write_atomic(path, std::string(text)); !written)
    return std::unexpected(io_error("Write " + display(path), written.error().cause));
  log::info(kLogTarget, "[integrations] Installed {}/{} skill at {}", agent_id, skill_name,
            display(path));
  return {};
}

// Deletes by name alone, without the content check that remove_global_skills makes for current
// skills. A missing file is success, which lets this run on each install.
IntegrationResult remove_retired_skill(std::string_view agent_id,
                                       const resources::AgentGlobalConfig& config,
                                       const std::filesystem::path& root,
                                       std::string_view skill_name) {
  const std::optional<std::string> extension = file_extension(config);
  const std::filesystem::path path = skill_path(root, skill_name, extension);
  if (!is_plain_file(path)) return {};
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return std::unexpected(io_error("Remove " + display(path), ec));
  // Only folder style has a folder belonging to the skill. In file style the parent is shared with
  // other rules and must stay.
  if (!extension) {
    const std::filesystem::path folder = path.parent_path();
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(io_error("Read " + display(folder), ec));
    // An iterator equal to the end right after opening means an empty folder. If the user keeps
    // another file there, the folder stays with it.
    if (it == std::filesystem::directory_iterator()) {
      std::filesystem::remove(folder, ec);
      if (ec) return std::unexpected(io_error("Remove " + display(folder), ec));
    }
  }
  log::info(kLogTarget, "[integrations] Removed old {}/{} skill at {}", agent_id, skill_name,
            display(path));
  return {};
}

namespace {

// The skill roots of an agent in a workspace, the primary one first; none when it has no skills.
std::vector<std::filesystem::path> project_roots(const resources::AgentGlobalConfig& config,
                                                 const std::filesystem::path& workspace) {
  // The project setting wins over the general one; with neither, the agent has no skills in a
  // workspace.
  const std::optional<std::string>& configured =
      config.project_skill_dir ? config.project_skill_dir : config.skill_dir;
  if (!configured) return {};
  const bool file_style = config.skill_filename.has_value();
  std::vector<std::filesystem::path> roots{skills_root(workspace, *configured, file_style)};
  // The general folder still counts when the project setting differs, so retired copies there are
  // found. Codex, for example, has .agents/skills as its first root and .codex/skills as its
  // second.
  if (config.skill_dir && *config.skill_dir != *configured)
    roots.push_back(skills_root(workspace, *config.skill_dir, file_style));
  return roots;
}

}  // namespace

// Uses the same root, names and path rule as the write loop in install_skills; change both
// together or the list no longer matches the files.
std::vector<std::filesystem::path> project_skill_paths(std::string_view agent_id,
                                                       const std::filesystem::path& workspace) {
  const resources::AgentDef* agent = resources::agent_def(agent_id);
  if (agent == nullptr || !agent->global_config) return {};
  const std::vector<std::filesystem::path> roots = project_roots(*agent->global_config, workspace);
  if (roots.empty()) return {};
  const std::optional<std::string> extension = file_extension(*agent->global_config);
  std::vector<std::filesystem::path> paths;
  for (const Skill& skill : skills_for_agent(agent_id))
    paths.push_back(skill_path(roots.front(), skill.name, extension));
  return paths;
}

IntegrationResult install_skills(std::string_view agent_id,
                                 const std::filesystem::path& workspace) {
  const resources::AgentDef* agent = resources::agent_def(agent_id);
  // An agent without a definition or global configuration has nothing to install, which is success
  // and not an error.
  if (agent == nullptr || !agent->global_config) return {};
  const resources::AgentGlobalConfig& config = *agent->global_config;
  const std::vector<std::filesystem::path> roots = project_roots(config, workspace);
  if (roots.empty()) return {};

  const std::optional<std::string> extension = file_extension(config);
  // Covers the secondary root too, though new files go only to the first.
  for (const std::filesystem::path& root : roots) {
    for (std::string_view retired : kRetiredSkills) {
      // Needed before deleting as well: a linked folder on the way would let the removal reach a
      // file outside the workspace.
      if (auto safe = refuse_symlinks_below(workspace, skill_path(root, retired, extension)); !safe)
        return safe;
      if (auto removed = remove_retired_skill(agent_id, config, root, retired); !removed)
        return removed;
    }
  }
  for (const Skill& skill : skills_for_agent(agent_id)) {
    const std::filesystem::path path = skill_path(roots.front(), skill.name, extension);
    // Must precede the write, because write_skill_file creates missing folders and would follow a
    // link among the existing ones.
    if (auto safe = refuse_symlinks_below(workspace, path); !safe) return safe;
    if (auto written = write_skill_file(agent_id, skill.name, path, skill.text); !written)
      return written;
  }
  return {};
}

// The words searched for are the only mark of ownership, and case matters beyond the two
// spellings. A new skill document must contain one of them, or remove_global_skills would leave
// its copies in place.
std::expected<bool, IntegrationError> is_managed_skill_file(const std::filesystem::path& path) {
  if (!is_plain_file(path)) return false;
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  // Reported as an error rather than as "not managed", so remove_global_skills stops here instead
  // of skipping the file.
  if (!text::is_valid_utf8(*text))
    return std::unexpected(
        IntegrationError{"Read " + display(path), "stream did not contain valid UTF-8"});
  return text->find("Quillbay") != std::string::npos || text->find("quillbay") != std::string::npos;
}

std::expected<std::filesystem::path, IntegrationError> require_home_dir() {
  std::filesystem::path home = config::home_dir();
  // "/tmp" counts as no home, so global removal does not work on the shared temporary folder.
  if (home.empty() || home == "/tmp")
    return std::unexpected(IntegrationError{"Cannot determine home directory", {}});
  return home;
}

// Looks at skill_dir only; project_skill_dir applies to workspaces. If a later skill fails, those
// removed before it stay removed.
IntegrationResult remove_global_skills(std::string_view agent_id) {
  const resources::AgentDef* agent = resources::agent_def(agent_id);
  // Tested before the home directory is looked up, so an agent without skill_dir succeeds even
  // where no home is known.
  if (agent == nullptr || !agent->global_config || !agent->global_config->skill_dir) return {};
  const resources::AgentGlobalConfig& config = *agent->global_config;
  auto home = require_home_dir();
  if (!home) return std::unexpected(home.error());
  const std::optional<std::string> extension = file_extension(config);
  const std::filesystem::path root = skills_root(*home, *config.skill_dir, extension.has_value());

  for (const Skill& skill : skills_for_agent(agent_id)) {
    const std::filesystem::path path = skill_path(root, skill.name, extension);
    auto managed = is_managed_skill_file(path);
    if (!managed) return std::unexpected(managed.error());
    // Covers a missing file as well as one without the mark; both are left alone.
    if (!*managed) continue;
    // Folder style removes the skill's whole folder, with any extra files in it. In file style the
    // parent also holds the user's own files, so only the one file may go.
    const std::filesystem::path removed = extension ? path : path.parent_path();
    std::error_code ec;
    if (extension) {
      std::filesystem::remove(removed, ec);
    } else {
      std::filesystem::remove_all(removed, ec);
    }
    if (ec) return std::unexpected(io_error("Remove " + display(removed), ec));
    log::info(kLogTarget, "[integrations] Removed {}/{} skill at {}", agent_id, skill.name,
              display(removed));
  }
  // Runs after the current skills and only if they all went through, as errors above return early.
  for (std::string_view retired : kRetiredSkills) {
    if (auto result = remove_retired_skill(agent_id, config, root, retired); !result) return result;
  }
  return {};
}

}  // namespace qb::agents::skills
