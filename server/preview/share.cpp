/*
 * Serves a share link: it asks for the access code, trades a right code for a cookie and shows the
 * shared preview to a browser that brings the cookie back. handle_share_submit has the registry
 * verify the code and redirects with the cookie; handle_share_page has the registry check that
 * cookie on every visit and otherwise shows the code page. A file preview is then rendered
 * directly, while a server preview is handed to the framed page that sets the proxy's selection
 * cookie. Every answer of the two handlers carries "no-store", since the same URL shows different
 * things to different visitors.
 */
#include "server/preview/share.h"

#include <fmt/format.h>

#include "core/http/form.h"
#include "core/text/trim.h"
#include "core/text/unicode.h"
#include "core/util/overloaded.h"
#include "core/util/uuid.h"
#include "server/preview/pages/assets.h"
#include "server/preview/pages/markdown.h"
#include "server/preview/server_select.h"
#include "server/web_server/pair.h"

namespace qb::server::preview {

namespace {

// Feeds the slots, the hint and the input's pattern. The style sheet's repeat(6, ...) and the
// script's 6 and 5 are written out separately and must change with it.
constexpr int kDigits = 6;

// Never negative: a share without an expiry and one whose moment has come both give 0, which the
// page's script shows as expired.
std::int64_t remaining_ms(const std::optional<previews::Instant>& expires_at,
                          previews::Instant now) {
  if (!expires_at || *expires_at <= now) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*expires_at - now).count();
}

// What differs between the page's modes: the HTTP status, the error line and whether the input is
// marked invalid.
struct ModeView {
  unsigned status;
  std::string message;
  bool invalid;
};

ModeView view_of(const AccessPageMode& mode) {
  // std::visit needs a case for each mode, so a new mode does not compile until it has its status
  // and text here.
  return std::visit(
      util::Overloaded{
          [](const AccessInitial&) {
            return ModeView{200, "", false};
          },
          [](const AccessInvalid&) {
            return ModeView{401, std::string(kInvalidCodeText), true};
          },
          [](const AccessThrottled& t) {
            return ModeView{
                429, fmt::format("Too many attempts. Try again in {} seconds.", t.seconds), true};
          },
      },
      mode);
}

// The real input lies nearly transparent over the slots and takes all the typing; the slots only
// paint the digits. The focus rule uses the "+" selector, so in the markup the slots must come
// directly after the input. Colours come from the theme's variables.
constexpr std::string_view kStyle = R"(
:root { color-scheme: light dark; }
body { margin: 0; min-height: 100vh; display: grid; place-items: center; background: var(--background); color: var(--foreground); font-family: system-ui, sans-serif; }
main { width: 100%; max-width: 448px; padding: 32px 24px; box-sizing: border-box; display: flex; flex-direction: column; gap: 24px; }
header { display: flex; flex-direction: column; align-items: center; gap: 8px; text-align: center; }
header img { width: 40px; height: 40px; }
h1 { margin: 0; font-size: 20px; }
.hint, #expiry { color: var(--muted-foreground); font-size: 14px; margin: 0; }
form { display: flex; flex-direction: column; gap: 16px; }
.otp { position: relative; }
.otp input { position: absolute; inset: 0; width: 100%; height: 100%; opacity: 0.01; color: transparent; caret-color: transparent; border: 0; z-index: 1; }
.slots { display: grid; grid-template-columns: repeat(6, 1fr); gap: 8px; }
.slot { aspect-ratio: 1; display: grid; place-items: center; font: bold 24px ui-monospace, monospace; border: 1px solid var(--border); border-radius: var(--radius); background: var(--card); }
.slot.filled { border-color: var(--input); }
.otp input:focus + .slots .slot.active { border-color: var(--ring); box-shadow: 0 0 0 2px var(--ring); }
.otp.invalid .slot { border-color: var(--destructive); }
#access-error { color: var(--destructive); font-size: 14px; min-height: 1em; margin: 0; }
button { padding: 10px; border: 0; border-radius: var(--radius); background: var(--primary); color: var(--primary-foreground); font-size: 15px; }
button:disabled { opacity: 0.5; }
@media (max-width: 480px) { main { padding: 24px 16px; } .slots { gap: 6px; } }
)";

// The server sends the time left and not a date, so a wrong browser clock does not shift the
// countdown. renderCode keeps at most six digits: "12a34" becomes "1234", fills four slots, marks
// the fifth active and leaves the button disabled. With six digits the index stays at 5, the last
// slot. renderExpiry turns 65000 ms into 65 seconds and shows "1:05"; at zero it disables input
// and button. All this is display only; the registry decides about the code.
constexpr std::string_view kScript = R"(
const expiry = Date.now() + REMAINING;
const input = document.getElementById("access-code");
const button = document.getElementById("submit");
const expiryLine = document.getElementById("expiry");
const slots = Array.from(document.querySelectorAll(".slot"));
function expired() { return Date.now() >= expiry; }
function renderCode() {
  const digits = input.value.replace(/[^0-9]/g, "").slice(0, 6);
  if (digits !== input.value) input.value = digits;
  const active = Math.min(digits.length, 5);
  slots.forEach((slot, i) => {
    slot.textContent = digits[i] || "";
    slot.classList.toggle("filled", i < digits.length);
    slot.classList.toggle("active", i === active);
  });
  button.disabled = digits.length !== 6 || expired();
}
function renderExpiry() {
  const left = Math.max(0, expiry - Date.now());
  if (left > 0) {
    const total = Math.floor(left / 1000);
    const seconds = total % 60;
    expiryLine.textContent = "Access code expires in " + Math.floor(total / 60) + ":" + (seconds < 10 ? "0" : "") + seconds;
  } else {
    expiryLine.textContent = "This access code has expired.";
    input.disabled = true;
    button.disabled = true;
  }
}
for (const type of ["input", "focus", "blur"]) input.addEventListener(type, renderCode);
renderCode();
renderExpiry();
setInterval(renderExpiry, 1000);
)";

// The submitted code: the first "code" field of a form body, Unicode white space trimmed; empty
// for any other body.
std::string submitted_code(const web_server::Request& request) {
  const auto type = request.header("content-type");
  if (!type) return {};
  // Drops parameters, so "Application/X-WWW-Form-Urlencoded; charset=utf-8" is accepted after
  // lowering. Without a ";" find gives npos and substr keeps the whole value.
  const std::string_view media = std::string_view(*type).substr(0, type->find(';'));
  if (text::ascii_lower(text::trim_ascii(media)) != "application/x-www-form-urlencoded") return {};
  for (auto& [name, value] : http::form_decode(request.body)) {
    // Returns at the first "code" field even when it is empty; later ones are not looked at.
    if (name == "code") return std::string(text::trim_unicode_whitespace(value));
  }
  return {};
}

}  // namespace

// The share id is part of the name, so a browser can hold the cookies of several shares side by
// side.
std::string share_cookie_name(std::string_view share_id) {
  return "qb_preview_share_" + std::string(share_id);
}

std::int64_t share_max_age(const std::optional<previews::Instant>& expires_at,
                           previews::Instant now) {
  // Whole seconds, rounded down, but at least 1: 90500 ms gives 90 and 400 ms gives 1, not 0,
  // because Max-Age=0 would delete the cookie just being set. No expiry gives 1 as well.
  return std::max<std::int64_t>(1, remaining_ms(expires_at, now) / 1000);
}

// The path limits the cookie to this one share's pages, and its life ends with the share's.
std::string share_cookie(std::string_view share_id, std::string_view value,
                         const previews::PreviewEntry& entry, previews::Instant now) {
  return fmt::format("{}={}; Path=/qb/preview/s/{}; Max-Age={}; Secure; HttpOnly; SameSite=Strict",
                     share_cookie_name(share_id), value, share_id,
                     share_max_age(entry.expires_at, now));
}

std::string clear_share_cookie(std::string_view share_id) {
  // Name and path must equal those of share_cookie, since a browser deletes a cookie only when
  // both match.
  return fmt::format("{}=; Path=/qb/preview/s/{}; Max-Age=0; Secure; HttpOnly; SameSite=Strict",
                     share_cookie_name(share_id), share_id);
}

web_server::Response with_retry_after(web_server::Response response, std::uint32_t seconds) {
  response.set_header("Retry-After", std::to_string(seconds));
  return response;
}

// Builds the whole page for one mode. The entry supplies only its expiry, so the page shows
// nothing of the preview, not even its title, before the code is given.
web_server::Response access_code_page(const previews::PreviewEntry& entry,
                                      const AccessPageMode& mode, previews::Instant now) {
  const ModeView view = view_of(mode);
  // A new value for each page. The script tag and the policy header must carry the same one, or
  // the browser will not run the script.
  auto nonce = util::uuid_v4_hyphenated();
  const std::string nonce_text = nonce ? *nonce : std::string();
  std::string script(kScript);
  // Replaces the first "REMAINING" (9 characters) in a copy of the script. The word must stay in
  // kScript, because replace throws when find gives npos.
  script.replace(script.find("REMAINING"), 9, std::to_string(remaining_ms(entry.expires_at, now)));
  std::string slots;
  for (int i = 0; i < kDigits; ++i) slots += R"(<span class="slot"></span>)";
  // Style and script go in as arguments, so their braces need no doubling; braces in this literal
  // do. "{{{n}}}" becomes "{6}", which makes the pattern "[0-9]{6}". The form has no action and so
  // posts back to the share's own URL.
  std::string body = fmt::format(
      R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillbay Preview</title>
<link rel="stylesheet" href="{theme}">
<style>{style}</style>
</head>
<body>
<main>
<header>
<img src="/qb/brand/quillbay-mark.svg" alt="">
<h1>Enter access code</h1>
<p class="hint">Use the {n}-digit code shared by the owner.</p>
</header>
<form method="post">
<div class="otp{invalid_class}">
<input id="access-code" name="code" type="text" inputmode="numeric" pattern="[0-9]{{{n}}}" autocomplete="one-time-code" enterkeyhint="go" aria-label="{n}-digit access code" aria-invalid="{aria}" aria-describedby="access-error expiry" autofocus required>
<div class="slots" aria-hidden="true">{slots}</div>
</div>
<p id="access-error" role="alert">{message}</p>
<button id="submit" type="submit">Open preview</button>
<p id="expiry"></p>
</form>
</main>
<script nonce="{nonce}">{script}</script>
</body>
</html>
)",
      fmt::arg("theme", pages::assets::theme_url()), fmt::arg("style", kStyle),
      fmt::arg("n", kDigits), fmt::arg("invalid_class", view.invalid ? " invalid" : ""),
      fmt::arg("aria", view.invalid ? "true" : "false"), fmt::arg("slots", slots),
      fmt::arg("message", pages::markdown::html_escape(view.message)),
      fmt::arg("nonce", nonce_text), fmt::arg("script", script));
  web_server::Response out;
  out.status = view.status;
  out.body = std::move(body);
  out.set_header("Content-Type", "text/html; charset=utf-8");
  // Each source allowed here serves something on the page: 'self' the theme, the mark and the
  // form's target, 'unsafe-inline' the style element, the nonce the script. Anything new on the
  // page needs its own entry, or default-src 'none' blocks it.
  out.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'nonce-" + nonce_text +
                     "'; script-src-attr 'none'; style-src 'self' 'unsafe-inline'; img-src "
                     "'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  out.set_header("Referrer-Policy", "no-referrer");
  out.set_header("X-Content-Type-Options", "nosniff");
  return out;
}

// The order matters: an unknown share gives 404 first, then the owner's shortcut for files, then
// the cookie. Without a cookie the code page appears.
boost::asio::awaitable<web_server::Response> handle_share_page(const PreviewSite& site,
                                                               web_server::Request& request) {
  const std::string share_id(request.param("share_id"));
  const auto entry = site.registry->find_by_share_id(share_id);
  if (!entry) co_return with_no_store(not_found());
  // The owner sees a shared document without the code; a server preview always takes the
  // cookie road, the owner's too.
  if (std::holds_alternative<previews::FileTarget>(entry->target) &&
      pages_origin_allowed(request, site.origins.pages) && is_owner(request)) {
    if (!site.pages.shared_document) co_return with_no_store(renderer_missing());
    co_return with_no_store(co_await site.pages.shared_document(*entry));
  }
  const auto cookie = web_server::request_cookie(request, share_cookie_name(share_id));
  if (!cookie) co_return with_no_store(access_code_page(*entry, AccessInitial{}, site.now()));
  // The registry may refuse a cookie that was good before, so its answer is asked for on every
  // visit and the entry it returns is the one shown.
  const auto checked = site.registry->check_share_cookie(share_id, *cookie);
  if (!checked) {
    // A stale cookie brings the plain form with status 200, not the "invalid" one, because the
    // visitor has not entered a wrong code. Clearing the cookie spares the same refusal at the
    // next visit.
    auto page = access_code_page(*entry, AccessInitial{}, site.now());
    page.headers.push_back({"Set-Cookie", clear_share_cookie(share_id)});
    co_return with_no_store(std::move(page));
  }
  if (std::holds_alternative<previews::ServerTarget>(checked->target)) {
    // The raw cookie value goes along, because the proxy's selection cookie embeds it and has it
    // checked again on each request.
    co_return with_no_store(shared_server_preview_page(site, request, share_id, *cookie, *checked));
  }
  if (!site.pages.shared_document) co_return with_no_store(renderer_missing());
  co_return with_no_store(co_await site.pages.shared_document(*checked));
}

// Turns the registry's verdict into an answer: granted, unknown share, throttled, and everything
// else as a wrong code.
boost::asio::awaitable<web_server::Response> handle_share_submit(const PreviewSite& site,
                                                                 web_server::Request& request) {
  const std::string share_id(request.param("share_id"));
  // A body of another type or without the field gives an empty code, which still goes through the
  // registry like any other attempt.
  const std::string code = submitted_code(request);
  const auto outcome = site.registry->verify_access_code(share_id, code);
  if (const auto* granted = std::get_if<previews::AccessGranted>(&outcome)) {
    // 303 makes the browser fetch the page with GET, so a reload does not send the code again.
    // That GET brings the new cookie to handle_share_page.
    auto out = web_server::empty_response(303);
    out.set_header("Location", "/qb/preview/s/" + share_id);
    out.headers.push_back(
        {"Set-Cookie", share_cookie(share_id, granted->cookie, granted->entry, site.now())});
    co_return with_no_store(std::move(out));
  }
  if (std::holds_alternative<previews::AccessNotFound>(outcome))
    co_return with_no_store(not_found());
  // The share may have expired since the check.
  const auto entry = site.registry->find_by_share_id(share_id);
  if (!entry) co_return with_no_store(not_found());
  // Two types share this name: the registry's outcome, with wait_seconds, and the page's mode,
  // with seconds. The same number goes into the page's text and the Retry-After header.
  if (const auto* throttled = std::get_if<previews::AccessThrottled>(&outcome)) {
    co_return with_no_store(with_retry_after(
        access_code_page(*entry, AccessThrottled{throttled->wait_seconds}, site.now()),
        throttled->wait_seconds));
  }
  co_return with_no_store(access_code_page(*entry, AccessInvalid{}, site.now()));
}

}  // namespace qb::server::preview
