/*
 * Turns the text of a plugin manifest into a PluginManifest, or into a single error message with a
 * position. The text is first parsed into a flat array of nodes, which Reader then walks by index.
 * One generic loop, members, matches the keys of an object, refuses repeats and hands each known
 * key to a callback that reads its value. The first failure stores its message in the reader and
 * travels up through the nested calls as false, so reading stops there. The capability record can
 * also be turned back into JSON.
 */
#include "core/plugins/manifest.h"

#include <array>
#include <cstdint>

#include "core/json/reader.h"

namespace qb::plugins {
namespace {

using json::detail::Doc;
using json::detail::NodeKind;

// One read of a manifest. Field errors are placed at the key they concern (the key's opening
// quote) or, for a missing field, at the closing brace of the object.
class Reader {
 public:
  explicit Reader(const Doc& doc) : doc_(doc) {}

  const std::string& error() const { return error_; }

  // Stores the message and returns false, so a caller can fail with a single return statement. The
  // offset of a key lies just past its opening quote, hence the minus one. A key written with
  // escapes, or one at offset 0, is reported at the last character of the root value instead.
  bool fail_at_key(std::uint32_t key, std::string reason) {
    const json::detail::Node& node = doc_.nodes[key];
    if (!node.escaped && node.offset > 0) {
      error_ =
          json::detail::positioned(std::move(reason), doc_.text, node.offset - 1, true).message();
    } else {
      error_ = json::detail::positioned(std::move(reason), doc_.text, doc_.root_end - 1, false)
                   .message();
    }
    return false;
  }
  bool fail_at_end(std::string reason) {
    error_ =
        json::detail::positioned(std::move(reason), doc_.text, doc_.root_end - 1, false).message();
    return false;
  }

  // The text describes the value that was found, while the position is that of its key.
  bool invalid_type(std::uint32_t key, std::string_view expected) {
    return fail_at_key(key, "invalid type: " + json::detail::found_text(doc_, key + 1) +
                                ", expected " + std::string(expected));
  }

  // The value of a key is the node right after it, so key + 1 means the value throughout this
  // class. Null is refused here: a field with a default may be left out, but not set to null.
  bool read_string(std::uint32_t key, std::string& out) {
    const std::uint32_t v = key + 1;
    if (doc_.nodes[v].kind != NodeKind::String) return invalid_type(key, "a string");
    out = std::string(doc_.str(v));
    return true;
  }
  // Null and an absent key both end as an empty optional, so later code cannot tell them apart.
  bool read_optional_string(std::uint32_t key, std::optional<std::string>& out) {
    const std::uint32_t v = key + 1;
    if (doc_.nodes[v].kind == NodeKind::Null) {
      out.reset();
      return true;
    }
    if (doc_.nodes[v].kind != NodeKind::String) return invalid_type(key, "a string or null");
    out = std::string(doc_.str(v));
    return true;
  }
  bool read_bool(std::uint32_t key, bool& out) {
    const NodeKind kind = doc_.nodes[key + 1].kind;
    if (kind != NodeKind::True && kind != NodeKind::False) return invalid_type(key, "a boolean");
    out = kind == NodeKind::True;
    return true;
  }

  // Calls `on_member(slot, key)` for every member whose key is one of `names`; a second
  // occurrence of a slot is a duplicate. `slots[i]` maps name i to its slot.
  template <std::size_t N, class F>
  bool members(std::uint32_t obj, const std::array<std::string_view, N>& names,
               const std::array<int, N>& slots, std::array<bool, N>& seen, F&& on_member) {
    // The nodes of a nested value follow its key, so next_member must step over the whole value;
    // adding a fixed number would land inside an object or array.
    for (std::uint32_t k = obj + 1; k < doc_.nodes[obj].end; k = doc_.next_member(k)) {
      const std::string_view key = doc_.str(k);
      for (std::size_t i = 0; i < N; ++i) {
        // A key that matches no name falls out of this loop without a trace, so unknown keys may
        // even be repeated.
        if (key != names[i]) continue;
        const int slot = slots[i];
        // The message uses the name at the slot, not the one matched: "type" after "kind" has i =
        // 10 but slot 3, and is reported as `kind`. The test comes before the value is read, so a
        // repeat with a wrong type is still called a duplicate.
        if (seen[slot]) return fail_at_key(k, "duplicate field `" + std::string(names[slot]) + "`");
        seen[slot] = true;
        if (!on_member(slot, k)) return false;
        break;
      }
    }
    return true;
  }

  // Fills a local record and moves it out at the end, so a failure inside the object leaves `out`
  // as it was. An object without "methods" gives a present record with an empty list, which is not
  // the same as null.
  bool read_auth(std::uint32_t key, std::optional<PluginAuthCapabilities>& out) {
    const std::uint32_t obj = key + 1;
    if (doc_.nodes[obj].kind == NodeKind::Null) {
      out.reset();
      return true;
    }
    if (doc_.nodes[obj].kind != NodeKind::Object)
      return invalid_type(key, "struct PluginAuthCapabilities");
    PluginAuthCapabilities auth;
    constexpr std::array<std::string_view, 1> names{"methods"};
    std::array<bool, 1> seen{};
    const bool ok = members(obj, names, {0}, seen, [&](int, std::uint32_t k) {
      const std::uint32_t arr = k + 1;
      if (doc_.nodes[arr].kind != NodeKind::Array) return invalid_type(k, "a sequence");
      // The `end` of an element is the index just past its whole subtree, which is where the next
      // element starts.
      for (std::uint32_t e = arr + 1; e < doc_.nodes[arr].end; e = doc_.nodes[e].end) {
        // Elements have no key of their own, so the error is placed at the "methods" key.
        if (doc_.nodes[e].kind != NodeKind::String)
          return fail_at_key(
              k, "invalid type: " + json::detail::found_text(doc_, e) + ", expected a string");
        auth.methods.emplace_back(doc_.str(e));
      }
      return true;
    });
    if (!ok) return false;
    out = std::move(auth);
    return true;
  }

  // Null is refused for this record, although it is accepted for the auth record inside it. Values
  // go straight into `caps`: absent keys keep their defaults, and a failure can leave it partly
  // filled.
  bool read_capabilities(std::uint32_t key, PluginCapabilities& caps) {
    const std::uint32_t obj = key + 1;
    if (doc_.nodes[obj].kind != NodeKind::Object)
      return invalid_type(key, "struct PluginCapabilities");
    constexpr std::array<std::string_view, 7> names{
        "interactiveCards", "streaming", "reactions", "editMessage", "media", "auth", "topicScope"};
    std::array<bool, 7> seen{};
    // Here each name is its own slot, so the case numbers below follow the order of `names`, and
    // the two must change together.
    return members(obj, names, {0, 1, 2, 3, 4, 5, 6}, seen, [&](int slot, std::uint32_t k) {
      switch (slot) {
        case 0:
          return read_bool(k, caps.interactive_cards);
        case 1:
          return read_bool(k, caps.streaming);
        case 2:
          return read_bool(k, caps.reactions);
        case 3:
          return read_bool(k, caps.edit_message);
        case 4:
          return read_bool(k, caps.media);
        case 5:
          return read_auth(k, caps.auth);
        default: {
          const std::uint32_t v = k + 1;
          if (doc_.nodes[v].kind != NodeKind::String) return invalid_type(k, "`chat` or `topic`");
          const std::string_view scope = doc_.str(v);
          if (scope == "chat") {
            caps.topic_scope = TopicScope::Chat;
          } else if (scope == "topic") {
            caps.topic_scope = TopicScope::Topic;
          } else {
            return fail_at_key(
                k, "unknown variant `" + std::string(scope) + "`, expected `chat` or `topic`");
          }
          return true;
        }
      }
    });
  }

  // Reads the root object, which is node 0. Required fields are checked after the member loop, so
  // a duplicate or a wrong type is reported ahead of a missing field.
  bool read_manifest(PluginManifest& m) {
    if (doc_.nodes[0].kind != NodeKind::Object) {
      error_ = json::detail::positioned("invalid type: " + json::detail::found_text(doc_, 0) +
                                            ", expected struct PluginManifest",
                                        doc_.text, doc_.root_end - 1, false)
                   .message();
      return false;
    }
    // "type" shares the slot of "kind" (slot 3).
    constexpr std::array<std::string_view, 11> names{
        "id",    "name",           "version",      "kind",         "runtime", "entry",
        "build", "minHostVersion", "configSchema", "capabilities", "type"};
    // Indexed by slot: "type" marks entry 3, and entry 10 stays false.
    std::array<bool, 11> seen{};
    const bool ok =
        members(0u, names, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 3}, seen, [&](int slot, std::uint32_t k) {
          switch (slot) {
            case 0:
              return read_string(k, m.id);
            case 1:
              return read_string(k, m.name);
            case 2:
              return read_string(k, m.version);
            case 3:
              return read_string(k, m.kind);
            case 4:
              return read_string(k, m.runtime);
            case 5:
              return read_string(k, m.entry);
            case 6:
              return read_optional_string(k, m.build);
            case 7:
              return read_optional_string(k, m.min_host_version);
            case 8:
              // A null schema counts as no schema. Any other value is kept whatever its type; the
              // schema is not checked here.
              if (doc_.nodes[k + 1].kind == NodeKind::Null) {
                m.config_schema.reset();
              } else {
                m.config_schema = json::detail::to_value(doc_, k + 1);
              }
              return true;
            default:
              return read_capabilities(k, m.capabilities);
          }
        });
    if (!ok) return false;
    // Slots 0 to 2 are id, name and version, the required fields. The first one absent in that
    // order is named: a manifest with only "id" fails on `name`, although version is absent too.
    for (int slot = 0; slot < 3; ++slot) {
      if (!seen[slot]) return fail_at_end("missing field `" + std::string(names[slot]) + "`");
    }
    return true;
  }

 private:
  // Held by reference, so the document must outlive the reader.
  const Doc& doc_;
  // Written on failure only, so it has a meaning only after a read has returned false.
  std::string error_;
};

}  // namespace

// The order of the steps decides which fault is reported: syntax first, then text after the root
// value, then the fields. On failure the partly filled manifest is dropped with the local
// variable.
std::expected<PluginManifest, std::string> parse_manifest(std::string_view text) {
  Doc doc;
  json::ReadError read_error;
  if (!json::detail::parse_document(text, doc, nullptr, read_error))
    return std::unexpected(read_error.message());
  if (auto trailing = json::detail::trailing_error(doc))
    return std::unexpected(std::move(trailing->message()));
  PluginManifest manifest;
  Reader reader(doc);
  if (!reader.read_manifest(manifest)) return std::unexpected(reader.error());
  return manifest;
}

// A missing auth record is written as null instead of being left out. read_auth turns that null
// back into an empty optional, so the written record reads back as an equal one.
json::Json capabilities_to_json(const PluginCapabilities& caps) {
  json::Json out = json::Json::object();
  out["interactiveCards"] = caps.interactive_cards;
  out["streaming"] = caps.streaming;
  out["reactions"] = caps.reactions;
  out["editMessage"] = caps.edit_message;
  out["media"] = caps.media;
  if (caps.auth) {
    json::Json auth = json::Json::object();
    auth["methods"] = caps.auth->methods;
    out["auth"] = std::move(auth);
  } else {
    out["auth"] = nullptr;
  }
  out["topicScope"] = caps.topic_scope == TopicScope::Chat ? "chat" : "topic";
  return out;
}

}  // namespace qb::plugins
