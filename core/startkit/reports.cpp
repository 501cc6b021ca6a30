/*
 * Turns raw findings about an item, such as script output, settings or plugin counts, into a
 * report for it. Each report built here starts from base_report, which copies the descriptive
 * fields, and then gets a status, message and actions. Script output takes two steps:
 * parse_script_output picks and reads a line, and report_from_script_output merges it with the
 * item. apply_manual_guidance needs a report whose status is already set, since that status
 * decides whether manual steps replace it. The functions keep no state between calls.
 */
#include "core/startkit/reports.h"

#include <fmt/format.h>

#include <cstdint>

#include "core/startkit/redact.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"

namespace qb::startkit {

namespace {

using S = StartkitItemStatus;

std::string node_minimum(const StartkitItem& item) {
  return item.min_version.value_or("22.0.0");
}

}  // namespace

// Status, version, path, message and actions are left at their defaults for the callers to fill
// in.
StartkitItemReport base_report(const StartkitItem& item) {
  StartkitItemReport r;
  r.id = item.id;
  r.label = item.label;
  r.group = item.group;
  r.category = item.category;
  r.severity = item.severity;
  r.secret = item.secret;
  r.settings_key = item.settings_key;
  return r;
}

StartkitItemReport item_report(const StartkitItem& item, StartkitItemStatus status,
                               std::string message) {
  StartkitItemReport r = base_report(item);
  r.status = status;
  r.message = std::move(message);
  return r;
}

// Matching is exact and case-sensitive, so "Ok" gives Error, and so does "pending", which is not
// in the table.
StartkitItemStatus script_status(std::string_view text) {
  static constexpr std::pair<std::string_view, S> known[] = {
      {"ok", S::Ok},           {"missing", S::Missing},          {"outdated", S::Outdated},
      {"broken", S::Broken},   {"needs_config", S::NeedsConfig}, {"blocked", S::Blocked},
      {"skipped", S::Skipped},
  };
  for (const auto& [name, status] : known) {
    if (name == text) return status;
  }
  return S::Error;
}

std::expected<ScriptOutput, errors::ChainError> parse_script_output(
    std::string_view out, std::string_view err, const std::vector<std::string>& redact_keys) {
  // Lines end at "\n" (one "\r" before it goes too); a last piece without "\n" counts.
  std::size_t end = out.size();
  // Drops the final newline, so that the walk starts at the last real line and not at an empty
  // piece after it.
  if (end > 0 && out[end - 1] == '\n') --end;
  while (true) {
    // Walks backwards one line per turn. Searching from end - 1 finds the newline before the
    // current line, and the test for 0 keeps that subtraction from wrapping. For "a\n{}\n" end
    // starts at 4, the newline is found at 1, and the line is the two bytes from 2, "{}".
    const std::size_t nl = end == 0 ? std::string_view::npos : out.rfind('\n', end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = out.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim_unicode_whitespace(line).starts_with('{')) {
      auto output = json::read_record<ScriptOutput>(line);
      // The brace line nearest the end decides alone: if it does not parse, the result is an
      // error, even when an earlier line holds valid JSON.
      if (!output)
        return std::unexpected(errors::ChainError(output.error().message())
                                   .with_context("parsing script JSON: " + std::string(line)));
      return std::move(*output);
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  if (text::is_blank(err)) return std::unexpected(errors::ChainError("script did not emit JSON"));
  return std::unexpected(
      errors::ChainError("script did not emit JSON: " + redact(err, redact_keys)));
}

StartkitItemReport report_from_script_output(const StartkitItem& item, ScriptOutput output) {
  StartkitItemReport r = base_report(item);
  r.status = script_status(output.status);
  r.version = std::move(output.version);
  r.latest_version = std::move(output.latest_version);
  r.path = std::move(output.path);
  r.message = std::move(output.message);
  r.actions = std::move(output.actions);
  r.manual_command = std::move(output.manual_command);
  r.manual_url = std::move(output.manual_url);
  return r;
}

StartkitItemReport check_config_item(const StartkitItem& item, const json::Json& settings) {
  // Stays null when the item has no settings key, which skips the walk and ends in "needs_config".
  const json::Json* current = item.settings_key ? &settings : nullptr;
  if (current != nullptr) {
    std::string_view rest = *item.settings_key;
    while (current != nullptr) {
      const std::size_t dot = rest.find('.');
      const std::string_view part = rest.substr(0, dot);
      // One lookup per dotted part, so "tunnel.cloudflare.hostname" takes three. A missing member,
      // or a value that is not an object where one is needed, turns current into null, which ends
      // the loop.
      current = current->is_object() ? json::find_member(*current, part) : nullptr;
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  if (current != nullptr && current->is_string() &&
      !text::is_blank(current->get_ref<const std::string&>()))
    return item_report(item, S::Ok, "Configured");
  StartkitItemReport r = item_report(item, S::NeedsConfig, "Needs configuration");
  r.actions = {"configure"};
  return r;
}

StartkitItemReport channel_plugins_report(const StartkitItem& item, std::size_t selected,
                                          std::size_t ready) {
  if (selected == 0) return item_report(item, S::Skipped, "No channel plugins selected");
  // Using >= rather than == also keeps the subtraction below from wrapping if ready exceeds
  // selected.
  if (ready >= selected) return item_report(item, S::Ok, "Channel plugins are ready");
  StartkitItemReport r = item_report(
      item, S::Missing,
      fmt::format("{} of {} channel plugins need installation", selected - ready, selected));
  r.actions = {"install"};
  return r;
}

std::optional<ManualHint> manual_hint(const StartkitItem& item, std::string_view platform) {
  const bool windows = platform == kWindows;
  if (item.id == "essentials.git") {
    if (windows)
      return ManualHint{"Install Git, then scan again.",
                        "winget install --id Git.Git -e --source winget",
                        "https://git-scm.com/download/win"};
    return ManualHint{"Install Git, then scan again.", "sudo apt-get install -y git",
                      "https://git-scm.com/download/linux"};
  }
  if (item.id == "essentials.node") {
    const std::string minimum = node_minimum(item);
    if (windows)
      return ManualHint{"Install Node.js " + minimum +
                            " or newer. The Node.js installer includes npm. Then scan again.",
                        std::nullopt, "https://nodejs.org/en/download"};
    return ManualHint{"Install Node.js " + minimum + " or newer with npm, then scan again.",
                      std::nullopt, "https://nodejs.org/en/download"};
  }
  if (item.id == "tunnels.tailscale.binary") {
    return ManualHint{"Install Tailscale, sign in to your tailnet, then scan again.", std::nullopt,
                      windows ? "https://tailscale.com/download/windows"
                              : "https://tailscale.com/download/linux"};
  }
  if (item.id == "tunnels.cloudflare.binary") {
    const std::string url =
        "https://developers.cloudflare.com/cloudflare-one/connections/connect-networks/downloads/";
    if (windows)
      return ManualHint{"Install cloudflared on this computer, then scan again.",
                        "winget install --id Cloudflare.cloudflared -e --source winget", url};
    return ManualHint{"Install cloudflared on this computer, then scan again.",
                      "curl -fL -o cloudflared.deb "
                      "https://github.com/cloudflare/cloudflared/releases/latest/download/"
                      "cloudflared-linux-amd64.deb && sudo dpkg -i cloudflared.deb",
                      url};
  }
  return std::nullopt;
}

StartkitItemReport apply_manual_guidance(StartkitItemReport report, const StartkitItem& item,
                                         const StartkitChoices& choices,
                                         std::string_view platform) {
  const bool needs_help = report.status == S::Missing || report.status == S::Outdated ||
                          report.status == S::Broken || report.status == S::Blocked;
  if (!needs_help) return report;
  // In managed mode the cloudflared report keeps its own status and actions and gets no manual
  // steps.
  if (item.id == "tunnels.cloudflare.binary" && choices.uses_managed_toolchain()) return report;
  auto hint = manual_hint(item, platform);
  if (!hint) return report;
  report.status = S::Blocked;
  report.actions = {"manual"};
  report.message = std::move(hint->message);
  // Overwritten even when the hint has no command, so an old command does not linger beside the
  // new guidance.
  report.manual_command = std::move(hint->command);
  report.manual_url = std::move(hint->url);
  return report;
}

// Cuts both texts to their dotted core, then compares part by part as numbers, with the first
// difference deciding. So 22.10.0 is above 22.9.0, because 10 > 9, and equal cores give true.
bool version_at_least(std::string_view version, std::string_view minimum) {
  auto core = [](std::string_view text) {
    if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
    // A pre-release suffix falls away here, so 22.0.1-rc.1 counts as equal to 22.0.1. A blank cuts
    // as well: "git version 2.39" is reduced to "git".
    return text.substr(0, text.find_first_of("-+ "));
  };
  auto next = [](std::string_view& text) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::uint64_t{0};
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  };
  std::string_view have = core(version);
  std::string_view want = core(minimum);
  // Runs until both are used up: 22 against 22.0.1 compares 22 with 22, 0 with 0 and then 0 with
  // 1, which gives false.
  while (!have.empty() || !want.empty()) {
    const auto h = next(have);
    const auto w = next(want);
    if (h != w) return h > w;
  }
  return true;
}

// Three ids have fixed wording; the rest take the item's label.
std::string install_label(const StartkitItem& item) {
  if (item.id == "tunnels.cloudflare.binary") return "Installing cloudflared";
  if (item.id == "essentials.node") return "Downloading Node.js";
  if (item.id == "tunnels.localtunnel.package") return "Installing localtunnel";
  return "Installing " + item.label;
}

}  // namespace qb::startkit
