/*
 * Issues short random codes and redeems each at most once for the target stored under it. A
 * command sent through a handle reaches the lambda in start_registry, which runs create_code or
 * pickup on the registry it holds and answers through the command's reply sender. issue_code and
 * redeem_code take this path on one program-wide owner. The registry has no lock of its own, so it
 * must be used by one task at a time.
 */
#include "core/workspace/handover/handover.h"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstdint>
#include <mutex>

#include "core/log/log.h"
#include "core/platform/files.h"
#include "core/text/unicode.h"

namespace qb::workspace::handover {

namespace {

constexpr std::string_view kLogTarget = "common::workspace::handover";

std::optional<std::string> draw_code() {
  // The mask 0x1F gives indexes 0 to 31, so the alphabet needs exactly 32 letters. Byte 0xE3, for
  // example, gives index 3, the letter D.
  static_assert(kCodeAlphabet.size() == 32);
  std::array<std::uint8_t, kCodeLength> bytes{};
  // A 32-letter alphabet divides 256: the low five bits of a random byte are uniform.
  if (!platform::secure_random_bytes(bytes)) {
    log::write(log::Level::Error, kLogTarget, "handover code not issued: no secure random bytes");
    return std::nullopt;
  }
  std::string code;
  for (std::uint8_t b : bytes) code.push_back(kCodeAlphabet[b & 0x1F]);
  return code;
}

}  // namespace

void HandoverRegistry::purge(Clock::time_point now) {
  std::erase_if(codes_, [now](const auto& entry) { return entry.second.expires_at <= now; });
}

std::optional<std::string> HandoverRegistry::create_code(HandoverTarget target) {
  const auto now = now_();
  // Expired codes leave first, so they neither pile up nor block a new draw.
  purge(now);
  // A draw that hits a live code is repeated, because emplace would keep the old entry and the new
  // caller would hold a code for someone else's target.
  std::optional<std::string> code = draw_code();
  while (code && codes_.contains(*code)) code = draw_code();
  if (code) codes_.emplace(*code, HandoverEntry{std::move(target), now + kCodeLifetime});
  return code;
}

std::optional<HandoverTarget> HandoverRegistry::pickup(std::string_view typed) {
  const auto now = now_();
  while (!failures_.empty() && now - failures_.front() >= kFailureWindow) failures_.pop_front();
  if (failures_.size() >= kMaxFailedPickups) {
    log::write(log::Level::Warn, kLogTarget,
               "handover pickup rejected after too many failed attempts",
               {{"window_secs", std::to_string(kFailureWindow.count())},
                {"max_attempts", std::to_string(kMaxFailedPickups)}});
    return std::nullopt;
  }
  purge(now);
  auto found = codes_.find(text::upper_for_ascii_match(typed));
  if (found == codes_.end()) {
    // Only a failed lookup is recorded; a refusal above is not, so retrying while throttled does
    // not lengthen the wait.
    failures_.push_back(now);
    return std::nullopt;
  }
  // Moved out before the erase, which destroys the entry.
  HandoverTarget target = std::move(found->second.target);
  codes_.erase(found);
  return target;
}

rt::OwnerTexts owner_texts() {
  return {"handover owner must outlive its command sender", "handover owner must reply"};
}

HandoverHandle start_registry(const boost::asio::any_io_executor& ex, HandoverRegistry registry) {
  auto owner = rt::spawn_owner<HandoverCommand>(
      ex, owner_texts(), [state = std::move(registry)](HandoverCommand command) mutable {
        if (auto* create = std::get_if<Create>(&command)) {
          // Without a code the reply is dropped: the caller gets the owner's reply text.
          if (auto code = state.create_code(std::move(create->target)))
            (void)std::move(create->reply).send(std::move(*code));
        } else {
          auto& pickup = std::get<Pickup>(command);
          (void)std::move(pickup.reply).send(state.pickup(pickup.code));
        }
      });
  return std::move(owner.handle);  // the owner task runs on, detached
}

const HandoverHandle& global(const boost::asio::any_io_executor& ex) {
  static std::once_flag once;
  static std::optional<HandoverHandle> handle;
  // Only the first caller's executor is used; `ex` is ignored from then on.
  std::call_once(once, [&] { handle.emplace(start_registry(ex)); });
  return *handle;
}

boost::asio::awaitable<std::expected<std::string, std::string>> issue_code(HandoverTarget target) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto call = global(ex).call<Create>(std::move(target));
  co_return co_await std::move(call);
}

// An error means the owner gave no answer. An empty optional covers an unknown, expired or used
// code and a throttled attempt alike, so the caller cannot tell them apart.
boost::asio::awaitable<std::expected<std::optional<HandoverTarget>, std::string>> redeem_code(
    std::string code) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto call = global(ex).call<Pickup>(std::move(code));
  co_return co_await std::move(call);
}

}  // namespace qb::workspace::handover
