/*
 * Pins down two pure conversions, the permission mode spellings and the permission response JSON,
 * without a connection or services.
 */
#include "core/channels/transport_websocket/chat_input.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/channels/transport_websocket/chat_actions.h"

namespace qb::channels::transport_websocket {
namespace {

using json::Json;

// Rows cover trimming (" plan " gives "plan"), aliases with a hyphen, an underscore or no
// separator, and the refusals: "Plan" fails on case, "dont ask" on its inner space, and empty text
// gives none.
TEST(ChatInput, PermissionModeNames) {
  struct Case {
    const char* text;
    std::optional<std::string> mode;
  };
  for (const Case& c : std::vector<Case>{
           {" plan ", "plan"},
           {"default", "default"},
           {"accept", "acceptEdits"},
           {"accept-edits", "acceptEdits"},
           {"bypass", "bypassPermissions"},
           {"bypass_permissions", "bypassPermissions"},
           {"dontask", "dontAsk"},
           {"dont-ask", "dontAsk"},
           {"Plan", std::nullopt},
           {"dont ask", std::nullopt},
           {"", std::nullopt},
       }) {
    // The input text is streamed so that a failing row can be told apart.
    EXPECT_EQ(normalize_permission_mode(c.text), c.mode) << c.text;
  }
}

TEST(ChatInput, PermissionOutcomeIsAnAcpResponse) {
  // Parsed values are compared, so key order and spacing do not matter.
  EXPECT_EQ(PermissionOutcome{PermissionOutcome::Cancelled{}}.to_response(),
            Json::parse(R"({"outcome":{"outcome":"cancelled"}})"));
  EXPECT_EQ(PermissionOutcome{PermissionOutcome::Selected{"allow"}}.to_response(),
            Json::parse(R"({"outcome":{"outcome":"selected","optionId":"allow"}})"));
}

}  // namespace
}  // namespace qb::channels::transport_websocket
