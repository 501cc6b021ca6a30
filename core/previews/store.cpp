/*
 * Keeps previews in a map keyed by id and guards each one's share with a random code, a random
 * cookie and a limit on wrong guesses. Registering creates or refreshes a record and returns its
 * share; a visitor's code is then checked against that share, and a grant carries the cookie that
 * later checks accept in place of the code. Lookups scan the map, since slugs and share ids are
 * not its key. The kill and persist hooks run after the lock is released, because collecting the
 * ports takes the same lock again. The free functions at the end forward to one shared registry.
 */
#include "core/previews/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/platform/files.h"
#include "core/previews/kill.h"
#include "core/previews/registrations.h"
#include "core/text/unicode.h"
#include "core/util/constant_time.h"
#include "core/util/sha256.h"
#include "core/util/uuid.h"

namespace qb::previews {

namespace {

// Plain range checks do not depend on the locale, and bytes above 127 simply fail them, whether
// char is signed or not.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The high half of a byte comes first, so 0x0f gives "0f" and 32 bytes give 64 digits.
std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::expected<std::string, std::string> random_code() {
  // Rejection sampling keeps the six digits uniform.
  constexpr std::uint32_t kRange = 1'000'000;
  // 0xffffffff / 1,000,000 is 4294, so the limit is 4,294,000,000. Keeping the 967,296 values from
  // there upwards would make the codes 000000 to 967295 slightly likelier than the rest.
  constexpr std::uint32_t kLimit = (0xffffffffu / kRange) * kRange;
  for (;;) {
    std::array<std::uint8_t, 4> bytes{};
    if (auto ok = platform::secure_random_bytes(bytes); !ok)
      return std::unexpected(platform::random_bytes_error_text(ok.error()));
    std::uint32_t value = 0;
    for (auto b : bytes) value = (value << 8) | b;
    // Padding keeps small numbers at six digits: 42 becomes "000042". A value at or over the limit
    // goes round for four new bytes.
    if (value < kLimit) return fmt::format("{:06}", value % kRange);
  }
}

std::expected<std::string, std::string> random_cookie() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto ok = platform::secure_random_bytes(bytes); !ok)
    return std::unexpected(platform::random_bytes_error_text(ok.error()));
  return hex_of(bytes);
}

std::expected<PreviewShare, std::string> new_share(Instant now,
                                                   const std::optional<std::string>& old_code) {
  auto id = util::uuid_v4_simple();
  if (!id) return std::unexpected(platform::random_bytes_error_text(id.error()));
  // A renewed share must not repeat the expired one's code, so an equal draw is thrown away. A
  // failed draw ends the loop too and is returned just below.
  auto code = random_code();
  while (code && old_code && *code == *old_code) code = random_code();
  if (!code) return std::unexpected(code.error());
  auto cookie = random_cookie();
  if (!cookie) return std::unexpected(cookie.error());
  return PreviewShare{.share_id = std::move(*id),
                      .share_code = std::move(*code),
                      .cookie = std::move(*cookie),
                      .expires_at = now + kShareLifetime,
                      .refill_at = now,
                      .tokens = kMaxTokens};
}

// The comparison is strict: a share is already dead at the very instant it expires.
bool live(const PreviewRecord& record, Instant now) {
  return record.share && record.share->expires_at > now;
}

PreviewEntry entry_of(const PreviewRecord& record, std::optional<Instant> expires_at) {
  return PreviewEntry{.id = record.id,
                      .workspace = record.workspace,
                      .title = record.title,
                      .created_at = record.created_at,
                      .expires_at = expires_at,
                      .target = record.target};
}

}  // namespace

std::string_view target_kind(const PreviewTarget& target) {
  return std::holds_alternative<ServerTarget>(target) ? "server" : "file";
}

std::optional<std::uint16_t> target_port(const PreviewTarget& target) {
  if (const auto* server = std::get_if<ServerTarget>(&target)) return server->port;
  return std::nullopt;
}

std::string preview_slug(const std::filesystem::path& id) {
  // The hash below is taken over this converted text, not the raw bytes. It tells apart ids whose
  // readable parts agree, such as "/a b" and "/a-b", which both give "a-b".
  const std::string text = text::to_utf8_lossy(id.native());
  std::string name;
  bool after_alnum = false;
  // In "/tmp/café/x" the leading slash adds nothing because no letter came before it, and the two
  // bytes of é plus the next slash add a single "-": "tmp-caf-x".
  for (char c : text) {
    if (ascii_alnum(c)) {
      name.push_back(ascii_lower(c));
      after_alnum = true;
    } else if (after_alnum) {
      // A multi-byte character adds one "-" too: only its first byte follows a letter or digit.
      name.push_back('-');
      after_alnum = false;
    }
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  if (name.empty()) name = "preview";
  return name + "-" + util::sha256_hex(text).substr(0, 16);
}

std::uint64_t wall_ms(Instant instant, Instant mono_now, WallTime wall_now) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Both counts are signed, so an instant before mono_now gives a negative offset: 10 s ago at
  // wall time 1,700,000,000,000 ms is 1,699,999,990,000 ms.
  const auto now_ms = duration_cast<milliseconds>(wall_now.time_since_epoch()).count();
  const auto offset = duration_cast<milliseconds>(instant - mono_now).count();
  const auto ms = now_ms + offset;
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Each hook is filled on its own, so a caller can replace just the clock. The methods call the
// hooks without testing them, and calling an empty std::function throws.
PreviewRegistry::PreviewRegistry(RegistryHooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.now) hooks_.now = [] { return std::chrono::steady_clock::now(); };
  if (!hooks_.wall_now) hooks_.wall_now = [] { return std::chrono::system_clock::now(); };
  if (!hooks_.kill_port)
    hooks_.kill_port = [](std::uint16_t port) { kill::kill_port_owners(port); };
  if (!hooks_.persist_ports) hooks_.persist_ports = registrations::persist_cleanup_ports;
}

PreviewRegistry& PreviewRegistry::global() {
  static PreviewRegistry registry;
  return registry;
}

std::expected<PreviewRegistration, std::string> PreviewRegistry::register_preview(
    std::filesystem::path id, std::filesystem::path workspace, std::string title,
    PreviewTarget target) {
  const std::string slug = preview_slug(id);
  const Instant now = hooks_.now();
  PreviewRegistration result;
  {
    util::MutexLock lock(mu_);
    auto it = records_.find(id.native());
    std::optional<PreviewShare> renewed;
    // The new share is drawn before the map is touched, so the error return leaves no half-made
    // record behind.
    if (it == records_.end() || !live(it->second, now)) {
      // Drawn under the lock so that two registrations of one id leave one share.
      std::optional<std::string> old_code;
      if (it != records_.end() && it->second.share) old_code = it->second.share->share_code;
      auto share = new_share(now, old_code);
      if (!share) return std::unexpected(share.error());
      renewed = std::move(*share);
    }
    if (it == records_.end()) {
      // The empty fields are filled in right after. A new id took the branch above, so renewed is
      // set and the share exists before it is read for the result.
      it = records_
               .emplace(id.native(), PreviewRecord{.id = id,
                                                   .workspace = {},
                                                   .title = {},
                                                   .slug = slug,
                                                   .share = std::nullopt,
                                                   .created_at = now,
                                                   .target = target})
               .first;
    }
    auto& record = it->second;
    record.workspace = std::move(workspace);
    record.title = std::move(title);
    record.target = target;
    if (renewed) record.share = std::move(renewed);
    result = PreviewRegistration{.slug = record.slug,
                                 .share_id = record.share->share_id,
                                 .share_code = record.share->share_code,
                                 .expires_at = record.share->expires_at};
  }
  hooks_.persist_ports(server_preview_ports());
  return result;
}

std::optional<PreviewEntry> PreviewRegistry::get_preview(std::string_view slug) const {
  util::MutexLock lock(mu_);
  for (const auto& [key, record] : records_)
    if (record.slug == slug) return entry_of(record, std::nullopt);
  return std::nullopt;
}

std::vector<PreviewSummary> PreviewRegistry::list_previews() const {
  // Both clocks are read side by side, as wall_ms expects, and one pair serves the whole list so
  // its times are consistent with each other.
  const Instant now = hooks_.now();
  const WallTime wall = hooks_.wall_now();
  util::MutexLock lock(mu_);
  std::vector<PreviewSummary> out;
  out.reserve(records_.size());
  for (const auto& [key, record] : records_) {
    PreviewSummary summary{.slug = record.slug,
                           .id = record.id,
                           .workspace = record.workspace,
                           .title = record.title,
                           .kind = std::string(target_kind(record.target)),
                           .port = target_port(record.target),
                           .share_id = std::nullopt,
                           .share_code = std::nullopt,
                           .share_expires_at_ms = std::nullopt,
                           .created_at_ms = wall_ms(record.created_at, now, wall)};
    if (live(record, now)) {
      summary.share_id = record.share->share_id;
      summary.share_code = record.share->share_code;
      summary.share_expires_at_ms = wall_ms(record.share->expires_at, now, wall);
    }
    out.push_back(std::move(summary));
  }
  return out;
}

// Two previews on one port list it twice; the default persist hook drops the repeat when it
// encodes.
std::vector<std::uint16_t> PreviewRegistry::server_preview_ports() const {
  util::MutexLock lock(mu_);
  std::vector<std::uint16_t> ports;
  for (const auto& [key, record] : records_)
    if (auto port = target_port(record.target)) ports.push_back(*port);
  return ports;
}

bool PreviewRegistry::remove_preview(std::string_view slug) {
  std::optional<std::uint16_t> freed_port;
  {
    util::MutexLock lock(mu_);
    auto it =
        std::ranges::find_if(records_, [&](const auto& kv) { return kv.second.slug == slug; });
    if (it == records_.end()) return false;
    // Copied before the erase, which destroys the record. With the record gone, the scan below
    // sees just the other previews.
    const auto port = target_port(it->second.target);
    records_.erase(it);
    // A port that another preview (another workspace) still shows keeps its server.
    if (port && std::ranges::none_of(records_, [&](const auto& kv) {
          return target_port(kv.second.target) == port;
        }))
      freed_port = port;
  }
  if (freed_port) hooks_.kill_port(*freed_port);
  hooks_.persist_ports(server_preview_ports());
  return true;
}

// The pointer leads into the map, so it is good only while mu_ is held.
const PreviewRecord* PreviewRegistry::find_live_share(std::string_view share_id,
                                                      Instant now) const {
  for (const auto& [key, record] : records_)
    if (live(record, now) && record.share->share_id == share_id) return &record;
  return nullptr;
}

std::optional<PreviewEntry> PreviewRegistry::find_by_share_id(std::string_view share_id) const {
  const Instant now = hooks_.now();
  util::MutexLock lock(mu_);
  const auto* record = find_live_share(share_id, now);
  if (!record) return std::nullopt;
  return entry_of(*record, record->share->expires_at);
}

AccessCheck PreviewRegistry::verify_access_code(std::string_view share_id, std::string_view code) {
  const Instant now = hooks_.now();
  util::MutexLock lock(mu_);
  // The shared lookup returns a const pointer, but this method is not const and must change the
  // tokens, so the const is taken off.
  auto* record = const_cast<PreviewRecord*>(find_live_share(share_id, now));
  if (!record) return AccessNotFound{};
  auto& share = *record->share;
  // Refilling happens only here, from the time passed, without a timer. After 14 s with no tokens,
  // 14 / 6 gives 2 tokens and refill_at moves on 12 s, so the remaining 2 s count towards the
  // third.
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - share.refill_at);
  if (elapsed >= kRefillInterval) {
    const auto quotient = std::min<std::int64_t>(elapsed / kRefillInterval, 255);
    const auto sum = std::min<std::int64_t>(share.tokens + quotient, 255);
    share.tokens = static_cast<std::uint8_t>(std::min<std::int64_t>(sum, kMaxTokens));
    share.refill_at += kRefillInterval * quotient;
  }
  // This comes before the comparison, so with no tokens left even the right code is refused and
  // the answer does not reveal that it was right.
  if (share.tokens == 0) {
    const auto wait =
        std::chrono::duration_cast<std::chrono::seconds>(kRefillInterval - (now - share.refill_at))
            .count();
    // Less than a second left truncates to 0 and is raised to 1.
    return AccessThrottled{static_cast<std::uint32_t>(std::max<std::int64_t>(wait, 1))};
  }
  if (util::constant_time_eq(share.share_code, code))
    return AccessGranted{entry_of(*record, share.expires_at), share.cookie};
  // Only a wrong code costs a token. Zero returned above, so the count cannot wrap round.
  --share.tokens;
  return AccessInvalid{};
}

std::optional<PreviewEntry> PreviewRegistry::check_share_cookie(std::string_view share_id,
                                                                std::string_view cookie) const {
  const Instant now = hooks_.now();
  util::MutexLock lock(mu_);
  for (const auto& [key, record] : records_) {
    if (!live(record, now) || record.share->share_id != share_id) continue;
    if (util::constant_time_eq(record.share->cookie, cookie))
      return entry_of(record, record.share->expires_at);
  }
  return std::nullopt;
}

// Neither hook runs here: listeners keep their ports and the file on disk stays as it is.
void PreviewRegistry::clear() {
  util::MutexLock lock(mu_);
  records_.clear();
}

// The copy is made under the lock and does not follow later changes, so a caller who wants the
// current tokens has to ask again.
std::optional<PreviewRecord> PreviewRegistry::record(std::string_view slug) const {
  util::MutexLock lock(mu_);
  for (const auto& [key, record] : records_)
    if (record.slug == slug) return record;
  return std::nullopt;
}

namespace store {

std::optional<PreviewEntry> get_preview(std::string_view slug) {
  return PreviewRegistry::global().get_preview(slug);
}
std::vector<PreviewSummary> list_previews() {
  return PreviewRegistry::global().list_previews();
}
std::vector<std::uint16_t> server_preview_ports() {
  return PreviewRegistry::global().server_preview_ports();
}
bool remove_preview(std::string_view slug) {
  return PreviewRegistry::global().remove_preview(slug);
}
std::optional<PreviewEntry> find_by_share_id(std::string_view share_id) {
  return PreviewRegistry::global().find_by_share_id(share_id);
}
AccessCheck verify_access_code(std::string_view share_id, std::string_view code) {
  return PreviewRegistry::global().verify_access_code(share_id, code);
}
std::optional<PreviewEntry> check_share_cookie(std::string_view share_id, std::string_view cookie) {
  return PreviewRegistry::global().check_share_cookie(share_id, cookie);
}

}  // namespace store

}  // namespace qb::previews
