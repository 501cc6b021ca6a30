/*
 * Hides secrets in JSON documents and credential maps, and undoes the hiding when a client sends
 * the document back. Whether a JSON member is a secret depends on its name alone, and masking,
 * restoring and the patch check share that one test, so a name added to the list takes effect in
 * all three. In a credential map the names play no part. The stored side is just read; restoring
 * changes the incoming side in place.
 */
#include "server/api/settings_secrets.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace qb::server::api {

namespace {

// Names compared without case, "_" and "-".
std::string folded(std::string_view key) {
  // "Encoding-AES_Key" becomes "encodingaeskey".
  std::string out;
  for (char c : key) {
    if (c == '_' || c == '-') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

bool is_secret_key(std::string_view key) {
  // Entries must be written in folded form, lower case without "_" or "-", or they can never
  // match. The whole name is compared: "max_tokens" folds to "maxtokens" and is not a secret.
  static constexpr std::array kNames = {
      std::string_view("apikey"),      std::string_view("authtoken"),
      std::string_view("tunneltoken"), std::string_view("token"),
      std::string_view("accesstoken"), std::string_view("refreshtoken"),
      std::string_view("secret"),      std::string_view("clientsecret"),
      std::string_view("appsecret"),   std::string_view("password"),
      std::string_view("bottoken"),    std::string_view("encodingaeskey"),
  };
  const std::string name = folded(key);
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

json::Json mask_secrets(const json::Json& document) {
  json::Json out = document;
  auto walk = [](auto& self, json::Json& value) -> void {
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        // A secret name that holds an object or array is not masked as a whole but walked, so its
        // inner members are judged by their own names. An empty string stays empty, which shows
        // the client that nothing is set.
        if (is_secret_key(it.key()) && it->is_string() &&
            !it->template get_ref<const std::string&>().empty()) {
          *it = std::string(kSecretMask);
        } else {
          self(self, *it);
        }
      }
    } else if (value.is_array()) {
      for (auto& element : value) self(self, element);
    }
  };
  walk(walk, out);
  return out;
}

void restore_masked_secrets(json::Json& incoming, const json::Json& stored) {
  if (incoming.is_object() && stored.is_object()) {
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
      const json::Json* before = json::find_member(stored, it.key());
      // A member with no stored counterpart stays as the client sent it.
      if (before == nullptr) continue;
      if (is_secret_key(it.key()) && it->is_string() && *it == kSecretMask && before->is_string()) {
        *it = *before;
      } else {
        restore_masked_secrets(*it, *before);
      }
    }
  } else if (incoming.is_array() && stored.is_array()) {
    // Elements are paired by index up to the shorter length: with three incoming and two stored,
    // indexes 0 and 1 are visited and the third stays as sent.
    for (std::size_t i = 0; i < incoming.size() && i < stored.size(); ++i) {
      restore_masked_secrets(incoming[i], stored[i]);
    }
  }
}

namespace {

bool holds_masked_secret(const json::Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_secret_key(it.key()) && it->is_string() && *it == kSecretMask) return true;
      if (holds_masked_secret(*it)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (holds_masked_secret(item)) return true;
    }
  }
  return false;
}

}  // namespace

bool patch_writes_mask(const json::Json& patch) {
  if (!patch.is_array()) return false;
  for (const auto& op : patch) {
    if (!op.is_object()) continue;
    const json::Json* value = json::find_member(op, "value");
    if (value == nullptr) continue;
    // Covers masks nested inside the value; the path test below covers a value that is the mask
    // itself and so has no member name of its own.
    if (holds_masked_secret(*value)) return true;
    const json::Json* path = json::find_member(op, "path");
    if (path != nullptr && path->is_string() && value->is_string() && *value == kSecretMask) {
      const std::string& text = path->get_ref<const std::string&>();
      // For "/tunnel/ngrok/auth_token" rfind gives 13, so the name starts at 14 and is
      // "auth_token". Without a slash, npos + 1 wraps to 0 and the whole text is the name.
      if (is_secret_key(std::string_view(text).substr(text.rfind('/') + 1))) return true;
    }
  }
  return false;
}

std::map<std::string, std::string> mask_credentials(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out = in;
  for (auto& [name, value] : out) {
    if (!value.empty()) value = std::string(kSecretMask);
  }
  return out;
}

void restore_masked_credentials(std::map<std::string, std::string>& incoming,
                                const std::map<std::string, std::string>& stored) {
  for (auto& [name, value] : incoming) {
    // Anything but the exact mask is a new value and is kept, an empty string included, so a
    // client can clear a credential.
    if (value != kSecretMask) continue;
    if (auto before = stored.find(name); before != stored.end()) value = before->second;
  }
}

}  // namespace qb::server::api
