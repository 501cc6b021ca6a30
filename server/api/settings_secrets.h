#pragma once

// Secrets in the settings and profile documents the HTTP API answers with: API keys, tunnel
// tokens and other credentials are shown as a mask, and a document sent back with the mask in
// place of a secret keeps the stored secret.

#include <map>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace qb::server::api {

// What a non-empty secret is shown as.
inline constexpr std::string_view kSecretMask = "********";

// Whether a member of that name holds a secret ("api_key", "auth_token", "tunnel_token",
// "token", "secret", "password" and their kin).
bool is_secret_key(std::string_view key);

// A copy of `document` with every non-empty string held by a secret member, at any depth,
// replaced by the mask.
json::Json mask_secrets(const json::Json& document);

// Puts back into `incoming` the stored secret wherever a secret member holds exactly the mask
// and `stored` holds a string at the same place.
void restore_masked_secrets(json::Json& incoming, const json::Json& stored);

// Whether a JSON Patch would write the mask as a secret: an operation's "value" that holds the
// mask in a secret member (at any depth), or is the mask itself where the path's last member is a
// secret.
bool patch_writes_mask(const json::Json& patch);

// The same for a map of credentials (every value is a secret).
std::map<std::string, std::string> mask_credentials(const std::map<std::string, std::string>& in);
void restore_masked_credentials(std::map<std::string, std::string>& incoming,
                                const std::map<std::string, std::string>& stored);

}  // namespace qb::server::api
