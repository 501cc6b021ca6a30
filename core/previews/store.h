#pragma once

// The process-wide registry of previews: dev servers on a local port and files that an agent asks
// the user to look at. Each preview has a slug (its owner address) and one share: a share id for
// the link, a six-digit access code, the cookie value given to a browser that entered the right
// code, an expiry ten minutes after the share was made and a throttle on wrong codes.
//
// The map lives only in memory behind one plain mutex that is never held across a wait, a file
// write or a process call. Expiry and throttling keep monotonic instants; wall-clock times are
// computed from them only for listings. Secrets (codes, cookie values) are compared in constant
// time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/mutex.h"

namespace qb::previews {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// How long a share opens its link.
inline constexpr std::chrono::seconds kShareLifetime{600};
// One wrong code more is allowed per full interval since the refill instant.
inline constexpr std::chrono::seconds kRefillInterval{6};
inline constexpr std::uint8_t kMaxTokens = 10;

// A dev server listening on this local TCP port.
struct ServerTarget {
  std::uint16_t port = 0;
  bool operator==(const ServerTarget&) const = default;
};
// A file (its path is the preview's id).
struct FileTarget {
  bool operator==(const FileTarget&) const = default;
};
using PreviewTarget = std::variant<ServerTarget, FileTarget>;

// "server" or "file".
std::string_view target_kind(const PreviewTarget& target);
// The port of a server target; none for a file.
std::optional<std::uint16_t> target_port(const PreviewTarget& target);

struct PreviewShare {
  std::string share_id;    // 32 lower-case hex digits (a version-4 UUID)
  std::string share_code;  // six decimal digits
  std::string cookie;      // 64 lower-case hex digits
  Instant expires_at;
  Instant refill_at;
  std::uint8_t tokens = kMaxTokens;
};

struct PreviewRecord {
  std::filesystem::path id;
  std::filesystem::path workspace;
  std::string title;
  std::string slug;
  std::optional<PreviewShare> share;
  Instant created_at;
  PreviewTarget target;
};

// The copy of a record that lookups hand out: no slug, no code, no cookie value.
struct PreviewEntry {
  std::filesystem::path id;
  std::filesystem::path workspace;
  std::string title;
  Instant created_at;
  // The share's expiry when the lookup went through the share; none for a lookup by slug.
  std::optional<Instant> expires_at;
  PreviewTarget target;
};

struct PreviewRegistration {
  std::string slug;
  std::string share_id;
  std::string share_code;
  Instant expires_at;
};

// One preview as the HTTP API lists it; the share fields are set only while the share is live.
struct PreviewSummary {
  std::string slug;
  std::filesystem::path id;
  std::filesystem::path workspace;
  std::string title;
  std::string kind;
  std::optional<std::uint16_t> port;
  std::optional<std::string> share_id;
  std::optional<std::string> share_code;
  std::optional<std::uint64_t> share_expires_at_ms;
  std::uint64_t created_at_ms = 0;
};

// The outcomes of an access-code check.
struct AccessGranted {
  PreviewEntry entry;
  std::string cookie;
};
struct AccessNotFound {};
struct AccessInvalid {};
struct AccessThrottled {
  std::uint32_t wait_seconds = 1;  // 1 to 6
};
using AccessCheck = std::variant<AccessGranted, AccessNotFound, AccessInvalid, AccessThrottled>;

// The slug of an id: its ASCII letters and digits in lower case with every run of other characters
// as one "-" (none at the ends; "preview" when nothing is left), then "-" and the first 16 hex
// digits of the SHA-256 of the id's text. "/srv/My App/:port:80" gives "srv-my-app-port-80-…".
std::string preview_slug(const std::filesystem::path& id);

// Milliseconds since the Unix epoch of a monotonic instant, seen from the pair (mono_now,
// wall_now) read together; never below 0.
std::uint64_t wall_ms(Instant instant, Instant mono_now, WallTime wall_now);

// What the registry asks of its surroundings; the defaults are the real clocks, the port
// clean-up's kill and the clean-up record.
struct RegistryHooks {
  std::function<Instant()> now;
  std::function<WallTime()> wall_now;
  // Stops the processes listening on a removed server preview's port.
  std::function<void(std::uint16_t)> kill_port;
  // Writes the clean-up record with the ports of all server previews.
  std::function<void(const std::vector<std::uint16_t>&)> persist_ports;
};

class PreviewRegistry {
 public:
  // Unset hooks take the defaults.
  explicit PreviewRegistry(RegistryHooks hooks = {});
  PreviewRegistry(const PreviewRegistry&) = delete;
  PreviewRegistry& operator=(const PreviewRegistry&) = delete;

  // The process-wide registry, created empty on first use.
  static PreviewRegistry& global();

  // Inserts the id or updates its record (workspace, title and target; the slug and creation time
  // stay), gives it a new share when it has none or its share has expired (a live share is kept,
  // expiry included), then writes the clean-up record. Fails only when the secure random source
  // does, with "failed to generate random bytes: <OS error>"; nothing is then changed.
  std::expected<PreviewRegistration, std::string> register_preview(std::filesystem::path id,
                                                                   std::filesystem::path workspace,
                                                                   std::string title,
                                                                   PreviewTarget target)
      EXCLUDES(mu_);

  // By slug, byte for byte, whatever the share's state.
  std::optional<PreviewEntry> get_preview(std::string_view slug) const EXCLUDES(mu_);
  // Every record, share fields only for live shares.
  std::vector<PreviewSummary> list_previews() const EXCLUDES(mu_);
  // The ports of all server previews, in map order.
  std::vector<std::uint16_t> server_preview_ports() const EXCLUDES(mu_);
  // Removes the preview of the slug; stops its port's listeners when it was a server preview and
  // no other preview still uses that port; rewrites the clean-up record. False (and no write)
  // for an unknown slug.
  bool remove_preview(std::string_view slug) EXCLUDES(mu_);
  // The preview whose live share has this id.
  std::optional<PreviewEntry> find_by_share_id(std::string_view share_id) const EXCLUDES(mu_);
  // The access-code check with its token bucket (see AccessCheck).
  AccessCheck verify_access_code(std::string_view share_id, std::string_view code) EXCLUDES(mu_);
  // The preview whose live share has this id and exactly this cookie value; tokens untouched.
  std::optional<PreviewEntry> check_share_cookie(std::string_view share_id,
                                                 std::string_view cookie) const EXCLUDES(mu_);
  // Removes every record (the clean-up run).
  void clear() EXCLUDES(mu_);

  // A copy of the record of a slug, share secrets included: for the daemon's own use and tests,
  // never for answers to outside callers.
  std::optional<PreviewRecord> record(std::string_view slug) const EXCLUDES(mu_);

 private:
  const PreviewRecord* find_live_share(std::string_view share_id, Instant now) const REQUIRES(mu_);

  RegistryHooks hooks_;
  mutable util::Mutex mu_;
  std::map<std::string, PreviewRecord> records_ GUARDED_BY(mu_);  // by the id's native text
};

// The operations of the process-wide registry.
namespace store {

std::optional<PreviewEntry> get_preview(std::string_view slug);
std::vector<PreviewSummary> list_previews();
std::vector<std::uint16_t> server_preview_ports();
bool remove_preview(std::string_view slug);
std::optional<PreviewEntry> find_by_share_id(std::string_view share_id);
AccessCheck verify_access_code(std::string_view share_id, std::string_view code);
std::optional<PreviewEntry> check_share_cookie(std::string_view share_id, std::string_view cookie);

}  // namespace store

}  // namespace qb::previews
