/*
 * Resolves the first word of a launch command to a program and gives the command back with the
 * rest of its words kept. resolve_command drives the work: first_token splits off the program, an
 * explicit path goes to check_file, a bare name goes to configured_executable or search_path, and
 * replace_program puts the outcome back into the text. Failures travel up as ChainError values,
 * with context added on the way. WordReader and quote_program are two sides of one quoting rule,
 * so a change to either needs the matching change in the other.
 */
#include "launcher/executable.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/config/settings.h"
#include "core/json/json.h"
#include "core/platform/error.h"
#include "core/platform/files.h"
#include "core/platform/search_path.h"
#include "core/resources/agents.h"
#include "core/resources/launch.h"
#include "core/text/unicode.h"

namespace qb::launcher::executable {

using errors::ChainError;
namespace stdfs = std::filesystem;

namespace {

// Reads words of `text` from `pos` on: each call to next() gives the next word and the byte
// position after the white-space character that ended it.
struct WordReader {
  std::string_view text;
  std::size_t pos = 0;

  // Quotes only switch a mode and do not end a word, so pre"fix mid"post comes out as the single
  // word "prefix midpost". A pair of quotes with nothing in it adds no text, and white space after
  // an empty word is skipped like leading white space.
  std::optional<std::string> next() {
    std::string word;
    char quote = 0;
    while (pos < text.size()) {
      const auto s = text::scalar_at(text, pos);
      const char c = text[pos];
      if (quote == 0) {
        if (text::is_unicode_whitespace(s.value)) {
          // The position moves past the white space before the word is returned, so "claude
          // --model x" leaves pos at 7, on the first dash. The step is the character's byte length
          // because Unicode spaces can take several bytes.
          pos += s.length;
          if (!word.empty()) return word;
          continue;
        }
        if (c == '"' || c == '\'') {
          quote = c;
          ++pos;
          continue;
        }
      } else if (c == quote) {
        quote = 0;
        ++pos;
        continue;
      } else if (quote == '"' && c == '\\' && pos + 1 < text.size() &&
                 (text[pos + 1] == '"' || text[pos + 1] == '\\')) {
        // Only the escaped character is kept, and both bytes are stepped over so that an escaped
        // quote cannot close the word. A backslash before anything else, or as the last byte,
        // falls through and is copied as it stands.
        word += text[pos + 1];
        pos += 2;
        continue;
      }
      word.append(text.substr(pos, s.length));
      pos += s.length;
    }
    if (!word.empty()) return word;
    return std::nullopt;
  }
};

bool ascii_iequal(std::string_view a, std::string_view b) {
  return text::ascii_lower(a) == text::ascii_lower(b);
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  WordReader reader{text};
  while (auto word = reader.next()) words.push_back(std::move(*word));
  return words;
}

std::optional<std::pair<std::string, std::size_t>> first_token(std::string_view command) {
  WordReader reader{command};
  auto word = reader.next();
  if (!word) return std::nullopt;
  // When the text ends the word, pos equals the text's size ("claude" gives 6), so it is still a
  // valid start for substr.
  return std::pair{std::move(*word), reader.pos};
}

// A backslash alone does not call for quotes, since it is an ordinary character outside them; it
// is doubled only once the quotes are there. A single quote does call for them but needs no escape
// inside.
std::string quote_program(std::string_view path) {
  bool needs = false;
  for (std::size_t i = 0; i < path.size();) {
    const auto s = text::scalar_at(path, i);
    if (text::is_unicode_whitespace(s.value) || path[i] == '"' || path[i] == '\'') needs = true;
    i += s.length;
  }
  if (!needs) return std::string(path);
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The tail begins after the one white-space character first_token consumed, so further ones are
// stripped before a single space is put in. "claude   'a b'  c" with /x/claude becomes "/x/claude
// 'a b'  c": the first gap shrinks, the later one stays.
std::expected<std::string, ChainError> replace_program(std::string_view command,
                                                       std::string_view path) {
  const auto token = first_token(command);
  if (!token) return std::unexpected(ChainError("launch command is empty"));
  std::string_view tail = command.substr(token->second);
  while (!tail.empty()) {
    const auto s = text::scalar_at(tail, 0);
    if (!text::is_unicode_whitespace(s.value)) break;
    tail.remove_prefix(s.length);
  }
  std::string out = quote_program(path);
  if (!tail.empty()) {
    out += ' ';
    out.append(tail);
  }
  return out;
}

std::expected<stdfs::path, ChainError> check_file(const stdfs::path& path) {
  auto canonical = qb::platform::canonical_path(path);
  if (!canonical) {
    return std::unexpected(qb::platform::io_error(canonical.error())
                               .with_context("agent executable does not exist: " + path.string()));
  }
  std::error_code ec;
  // The path is already canonical, so this looks at the file a link leads to and not at the link.
  const auto status = stdfs::symlink_status(*canonical, ec);
  if (ec || status.type() != stdfs::file_type::regular) {
    return std::unexpected(ChainError("agent executable is not a file: " + canonical->string()));
  }
  // The type test has to come first, because a directory with search permission passes X_OK too.
  if (::access(canonical->c_str(), X_OK) != 0) {
    return std::unexpected(
        ChainError("agent executable is not executable: " + canonical->string()));
  }
  return *canonical;
}

std::optional<stdfs::path> search_path(std::string_view name) {
  const char* path = std::getenv(std::string(qb::platform::kPathName).c_str());
  // An unset PATH gives the same result as a failed search, and resolve_command reports both with
  // one message.
  if (path == nullptr) return std::nullopt;
  return qb::platform::find_program(name, path);
}

std::expected<std::optional<stdfs::path>, ChainError> configured_executable(
    std::string_view agent) {
  auto root = config::read_settings_value();
  if (!root) return std::unexpected(ChainError(root.error()));
  // `at` points into `root`, which must stay alive for the whole walk. A missing key or a value
  // that is not an object on the way means nothing is configured, not an error.
  const json::Json* at = &*root;
  for (std::string_view key : {std::string_view("launcher"), std::string_view("agents"), agent,
                               std::string_view("executable"), std::string_view("path")}) {
    if (!at->is_object()) return std::nullopt;
    at = json::find_member(*at, key);
    if (at == nullptr) return std::nullopt;
  }
  if (!at->is_string()) return std::nullopt;
  const auto& text = at->get_ref<const std::string&>();
  // Trimming serves only the blank test; the path is returned with its white space as stored.
  if (text::trim_unicode_whitespace(text).empty()) return std::nullopt;
  return stdfs::path(text);
}

agents::preferences::AgentExecutablePreference from_path_scan(const stdfs::path& path) {
  agents::preferences::AgentExecutablePreference pref;
  pref.path = path;
  // `path` keeps the name as it was found, link or not, while realpath is filled only if the link
  // can be resolved.
  if (auto canonical = qb::platform::canonical_path(path)) pref.realpath = *canonical;
  pref.version = std::nullopt;
  pref.source = "path_scan";
  pref.source_label = "PATH scan";
  pref.rank = 4000;
  pref.package = std::nullopt;
  return pref;
}

std::expected<std::string, ChainError> resolve_command(std::string_view agent,
                                                       std::string_view command) {
  const auto token = first_token(command);
  if (!token) return std::unexpected(ChainError("launch command is empty"));
  const std::string& name = token->first;
  if (name == "Start-Process") return std::string(command);
  // A relative path with a separator counts as explicit too, so "bin/tool" is checked against the
  // working directory and never searched on PATH.
  if (stdfs::path(name).is_absolute() || name.find_first_of("/\\") != std::string::npos) {
    auto checked = check_file(name);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return std::string(command);
  }
  bool remember = false;
  if (const auto* def = resources::agent_def(agent)) {
    const auto own = first_token(resources::launch_command(*def));
    if (own && ascii_iequal(own->first, name)) {
      auto stored = configured_executable(agent);
      if (!stored) return std::unexpected(std::move(stored.error()));
      // Set before the stored value is looked at, so a PATH result is written both when nothing is
      // stored and when the stored program has another name.
      remember = true;
      if (*stored) {
        auto checked = check_file(**stored);
        if (!checked) {
          return std::unexpected(
              std::move(checked.error())
                  .with_context(
                      fmt::format("configured executable for agent '{}' is invalid", agent)));
        }
        // npm installs an agent as a link to its script, so the name the user stored counts as
        // well as the file it leads to, and the command keeps the stored path.
        if (ascii_iequal((*stored)->stem().string(), name)) {
          return replace_program(command, (*stored)->string());
        }
        // Covers a stored link of another name that leads to the right program: a link "current"
        // to /opt/codex puts /opt/codex in the command. If neither name matches, the search of
        // PATH below decides.
        if (ascii_iequal(checked->stem().string(), name)) {
          return replace_program(command, checked->string());
        }
      }
    }
  }
  const auto found = search_path(name);
  if (!found) {
    return std::unexpected(
        ChainError(fmt::format("agent executable '{}' was not found in PATH", name)));
  }
  if (remember) {
    // A failed write fails the launch, although the program was found.
    if (auto stored = agents::preferences::set_agent_executable(agent, from_path_scan(*found));
        !stored) {
      return std::unexpected(ChainError(stored.error()));
    }
  }
  return replace_program(command, found->string());
}

}  // namespace qb::launcher::executable
