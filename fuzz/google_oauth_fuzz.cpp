// The readers of the Google sign-in's outside input: the first byte picks the credentials file
// (written to the data folder and read back through read_credentials and status), the token
// endpoint's answer, or the bytes a connection sends to the loopback callback listener. A
// credentials record that reads writes back to the same record; a callback is only taken with
// the expected state and a non-empty code.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/profiles/google_oauth/credentials.h"
#include "core/profiles/google_oauth/login.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;
using namespace qb::profiles::google_oauth;

constexpr std::string_view kState = "5c9b2a4e-1f3d-4e6a-8b7c-9d0e1f2a3b4c";

void credentials_file(std::string_view text) {
  const auto parsed = parse_credentials(text);
  if (parsed) {
    const auto again = parse_credentials(credentials_text(*parsed));
    fuzz::check(again && *again == *parsed, "credentials read back from their written form");
    (void)parsed->usable_access_token(now_millis());
  }
  fuzz::write_file(credentials_path(), text);
  const auto read = read_credentials(credentials_path());
  fuzz::check(read.has_value() == parsed.has_value(), "the file reads as its text parses");
  const auto state = status();
  fuzz::check(!state.signed_in || parsed, "an unreadable file is never signed in");
  (void)status_json(state);
}

void token_answer(std::string_view text) {
  const auto answer = parse_token_response(text);
  if (!answer) return;
  const auto record = GoogleOAuthCredentials::from_token_response(*answer, std::nullopt);
  fuzz::check(record.access_token == answer->access_token, "the answer's token is kept");
  (void)credentials_text(record);
}

void callback_request(std::string_view bytes) {
  const auto verdict = judge_callback(bytes, kState);
  if (verdict.action == CallbackVerdict::Action::Succeed) {
    fuzz::check(!verdict.code.empty(), "a taken callback has a code");
    fuzz::check(bytes.find(kState) != std::string_view::npos ||
                    bytes.find('%') != std::string_view::npos ||
                    bytes.find('+') != std::string_view::npos,
                "a taken callback carried the state");
  }
  if (verdict.page)
    (void)callback_page(verdict.page->status, verdict.page->reason, verdict.page->message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const bool ready = [] {
    fuzz::quiet_logging();
    (void)fuzz::scratch_dir();
    std::filesystem::create_directories(credentials_path().parent_path());
    return true;
  }();
  (void)ready;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      credentials_file(rest);
      break;
    case 1:
      token_answer(rest);
      break;
    default:
      callback_request(rest);
      break;
  }
  return 0;
}
