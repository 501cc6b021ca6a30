// auth.json and the older one-token files: the first byte picks the file the rest is written to
// in the data folder, then every reader of the folder runs. A file that reads gives back the
// same record from its user-interface JSON, and the stored agent token is always a well-formed
// token.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/auth/auth.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;

bool is_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view names[] = {"auth.json", auth::kMcpAuthFileName,
                                    auth::kLocalApiAuthFileName, auth::kLocalAgentApiAuthFileName};
  const auto& dir = fuzz::scratch_dir();
  for (auto name : names) std::filesystem::remove(dir / name);
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  fuzz::write_file(dir / names[data[0] % 4], text);

  const auto parsed = auth::parse_auth_file(text);
  if (parsed) {
    const auto again = auth::parse_auth_file(auth::to_ui_json(parsed));
    fuzz::check(again == parsed, "an auth record reads back from its user-interface JSON");
  }
  if (data[0] % 4 == 0) {
    fuzz::check(auth::read_auth_file() == parsed, "the file reads as its text parses");
  }
  (void)auth::to_ui_json(auth::read_auth_file());
  (void)auth::read_mcp_token();
  (void)auth::read_local_api_token();
  (void)auth::read_stored_agent_token();
  const auto agent_token = auth::load_or_create_agent_token();
  fuzz::check(agent_token && is_token(*agent_token), "the agent token is well-formed");
  return 0;
}
