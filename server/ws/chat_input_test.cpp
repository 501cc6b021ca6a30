/*
 * Pins down how one text frame from a chat client turns into one typed input or into nothing. Most
 * tests send a raw JSON string through the small helpers, which fix the route and the sender, and
 * compare the fields of the result. Tables pair a frame with its expected outcome and print the
 * frame when a check fails. The last test sends frames through the parser for bound sockets, which
 * lets fewer kinds of input through.
 */
#include "server/ws/chat_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/ws/chat_bound.h"

namespace qb::server::ws::chat {
namespace {

using json::Json;

// Compared with the route found in messages and cancels, which shows that the route comes from the
// caller and not from the frame.
const RouteKey kRoute{"web", "web", "chat-1", std::nullopt, std::nullopt};

std::optional<WebInput> parse(std::string_view frame) {
  return parse_web_message(kRoute, "web-user", frame);
}

// A function that returns a value cannot use the ASSERT macros, so failures are recorded with
// EXPECT and an empty message is returned. The calling test then goes on without reading through a
// null pointer. The message is copied out because the pointer refers to the local input.
WebInput::Message message_of(std::string_view frame) {
  auto input = parse(frame);
  EXPECT_TRUE(input) << frame;
  if (!input) return {};
  auto* message = std::get_if<WebInput::Message>(&input->kind);
  EXPECT_NE(message, nullptr) << frame;
  return message ? *message : WebInput::Message{};
}

bool is_uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison catches both a dash that is missing from its place and a dash where a digit
    // belongs.
    if (dash != (text[i] == '-')) return false;
    // Upper-case digits do not count, so the ids must be written in lower case.
    if (!dash && std::string_view("0123456789abcdef").find(text[i]) == std::string_view::npos)
      return false;
  }
  return true;
}

// JSON that is not an object, such as 42 or [1], is dropped and does not become plain text. Type
// names match by exact case. A set_mode with a blank modeId stays unusable even though
// permissionMode holds a value. A message without text needs at least one usable attachment, and
// neither a blank key nor "../x" leaves one.
TEST(ChatInput, FramesThatGiveNothing) {
  for (const char* frame :
       {"",
        "   ",
        "42",
        "null",
        "[1]",
        R"({"text":"x"})",
        R"({"type":5})",
        R"({"type":"Message","text":"x"})",
        R"({"type":"message","text":"   "})",
        R"({"type":"message","text":7})",
        R"({"type":"set_mode","modeId":"  "})",
        R"({"type":"set_mode","modeId":"  ","permissionMode":"plan"})",
        R"({"type":"set_config_option","configId":"model","value":5})",
        R"({"type":"set_config_option","value":"x"})",
        R"({"type":"permission_response","requestId":"r","outcome":"selected"})",
        R"({"type":"permission_response","requestId":7,"outcome":"cancelled"})",
        R"({"type":"permission_response","requestId":"r","outcome":"Cancelled"})",
        R"({"type":"resume_session","sessionId":"  "})",
        R"({"type":"resume_session"})",
        R"({"type":"message","attachments":[{"name":"x"},{"fileKey":"  "}]})",
        R"({"type":"message","attachments":[{"fileKey":"../x"}]})",
        R"({"type":"unknown"})"}) {
    EXPECT_FALSE(parse(frame)) << frame;
  }
}

TEST(ChatInput, TextThatIsNotJsonIsAMessageWithAFreshId) {
  WebInput::Message m = message_of("  hello  ");
  EXPECT_EQ(m.message.text, "hello");
  EXPECT_TRUE(is_uuid(m.message.message_id)) << m.message.message_id;
  EXPECT_EQ(m.message.sender, "web-user");
  EXPECT_EQ(m.message.route, kRoute);
  // The same text parsed a second time must get another id.
  EXPECT_NE(message_of("hello").message.message_id, m.message.message_id);
  EXPECT_FALSE(m.message.agent || m.profile_id || m.session_action || m.permission_mode);
}

TEST(ChatInput, MessageFieldsFollowTheirKeyOrder) {
  // A blank earlier key hides a later one; a value of another type is skipped.
  WebInput::Message m = message_of(
      R"({"type":"message","text":" x ","messageId":"","agent":" Codex ","profileId":7,
          "modeId":"  ","permissionMode":"plan","sessionWorkspace":" /w "})");
  EXPECT_EQ(m.message.text, "x");
  // An empty messageId counts as given, so no fresh id replaces it. Ids are also not trimmed, as "
  // id " shows further down, while text and agent are.
  EXPECT_EQ(m.message.message_id, "");
  EXPECT_EQ(m.message.agent, "Codex");
  EXPECT_FALSE(m.profile_id);
  // In a message permissionMode is looked at before modeId: the blank modeId does no harm here,
  // but a blank permissionMode below hides the modeId "plan". The set_mode frame uses the opposite
  // order.
  EXPECT_EQ(m.permission_mode, "plan");
  EXPECT_EQ(m.session_workspace, "/w");
  // A workspace alone does not ask for a session action.
  EXPECT_FALSE(m.session_action);

  EXPECT_FALSE(message_of(R"({"type":"message","text":"x","permissionMode":"  ","modeId":"plan"})")
                   .permission_mode);
  EXPECT_EQ(message_of(R"({"type":"message","text":"x","messageId":" id "})").message.message_id,
            " id ");
}

// A session id with no action, or with an action that is not a string, means resume. An unknown
// word such as "continue" gives no action, and neither does resume without a session id. The
// action "new" ignores the session id and takes only the workspace.
TEST(ChatInput, SessionActions) {
  struct Case {
    const char* frame;
    // Empty means that the message is still accepted but carries no action.
    std::optional<SessionAction> action;
  };
  const std::vector<Case> cases{
      {R"({"type":"message","text":"x","sessionId":"abc"})",
       SessionAction{SessionAction::Resume{"abc", std::nullopt, std::nullopt}}},
      {R"({"type":"message","text":"x","sessionId":"abc","sessionAction":"resume","agent":"g",
           "sessionWorkspace":"/w"})",
       SessionAction{SessionAction::Resume{"abc", "g", "/w"}}},
      {R"({"type":"message","text":"x","sessionId":"abc","sessionAction":7})",
       SessionAction{SessionAction::Resume{"abc", std::nullopt, std::nullopt}}},
      {R"({"type":"message","text":"x","sessionId":"abc","sessionAction":"continue"})",
       std::nullopt},
      {R"({"type":"message","text":"x","sessionAction":"resume"})", std::nullopt},
      {R"({"type":"message","text":"x","sessionId":"abc","sessionAction":"new"})",
       SessionAction{SessionAction::New{std::nullopt}}},
      {R"({"type":"message","text":"x","sessionAction":"new","sessionWorkspace":"/w"})",
       SessionAction{SessionAction::New{"/w"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.frame).session_action, c.action) << c.frame;
}

TEST(ChatInput, Attachments) {
  // The blank text is accepted because attachments remain. Of the fourteen entries seven survive:
  // the exact repeat of photo.png, the five refused keys and the bare string disappear. The same
  // key under another name is kept as a separate attachment.
  WebInput::Message m = message_of(R"({"type":"message","text":"  ","messageId":"m1",
      "attachments":[
        {"fileKey":"photo.png"},
        {"fileKey":"photo.png"},
        {"fileKey":"photo.png","name":"other"},
        {"uri":"https://host/dir/y.png","mimeType":"image/png","size":123},
        {"url":"file:///tmp/dir/","size":12.0},
        {"file_key":"a","size":-1},
        {"fileKey":"a/b"},{"fileKey":"a\\b"},{"fileKey":"."},{"fileKey":".."},{"fileKey":"c:d"},
        "not an object",
        {"fileKey":"big","size":9223372036854775807},
        {"fileKey":"huge","size":9223372036854775808}
      ]})");
  EXPECT_EQ(m.message.text, "");
  const std::vector<WebAttachment> expected{
      {"m1", "photo.png", "photo.png", "application/octet-stream", std::nullopt},
      {"m1", "photo.png", "other", "application/octet-stream", std::nullopt},
      {"m1", "https://host/dir/y.png", "y.png", "image/png", 123},
      {"m1", "file:///tmp/dir/", "", "application/octet-stream", std::nullopt},
      {"m1", "a", "a", "application/octet-stream", std::nullopt},
      {"m1", "big", "big", "application/octet-stream", 9223372036854775807ULL},
      {"m1", "huge", "huge", "application/octet-stream", std::nullopt},
  };
  EXPECT_EQ(m.message.attachments, expected);
}

TEST(ChatInput, OtherInputs) {
  // The snake case spelling of the key works too, and the value is trimmed.
  auto mode = parse(R"({"type":"set_mode","mode_id":" plan "})");
  ASSERT_TRUE(mode);
  EXPECT_EQ(std::get<WebInput::SetMode>(mode->kind).mode_id, "plan");

  auto option = parse(R"({"type":"set_config_option","config_id":"model","value":" big "})");
  ASSERT_TRUE(option);
  EXPECT_EQ(std::get<WebInput::SetConfigOption>(option->kind).config_id, "model");
  EXPECT_EQ(std::get<WebInput::SetConfigOption>(option->kind).value, "big");

  auto cancel = parse(R"({"type":"cancel","text":"ignored"})");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(std::get<WebInput::Cancel>(cancel->kind).route, kRoute);

  // "cancelled" wins even when an option is named. Another outcome, or one that is not a string,
  // counts as a selection if optionId is present. Request and option ids keep their spaces, and an
  // empty request id is accepted.
  struct Answer {
    const char* frame;
    std::string request_id;
    PermissionOutcome outcome;
  };
  for (const Answer& a : std::vector<Answer>{
           {R"({"type":"permission_response","requestId":" r ","outcome":"cancelled",
                "optionId":"o"})",
            " r ", PermissionOutcome{PermissionOutcome::Cancelled{}}},
           {R"({"type":"permission_response","requestId":"","outcome":"other","optionId":" o "})",
            "", PermissionOutcome{PermissionOutcome::Selected{" o "}}},
           {R"({"type":"permission_response","requestId":"r","outcome":1,"optionId":"o"})", "r",
            PermissionOutcome{PermissionOutcome::Selected{"o"}}},
       }) {
    auto input = parse(a.frame);
    ASSERT_TRUE(input) << a.frame;
    const auto& answer = std::get<WebInput::PermissionResponse>(input->kind);
    EXPECT_EQ(answer.request_id, a.request_id);
    EXPECT_EQ(answer.outcome, a.outcome);
  }
}

// The cache time must be a positive integer: 0, 5.0, -5 and "5" are ignored without losing the
// frame. Unlike an attachment size, it may use the full unsigned 64-bit range. A replay value
// counts only when it is a boolean.
TEST(ChatInput, ResumeSessionNumbersAndFlags) {
  struct Case {
    const char* extra;
    std::optional<bool> replay;
    std::optional<std::uint64_t> cache;
  };
  for (const Case& c : std::vector<Case>{
           {R"("cacheUpdatedAt":0,"replay":"yes")", std::nullopt, std::nullopt},
           {R"("cacheUpdatedAt":5,"replay":false)", false, 5},
           {R"("cacheUpdatedAt":5.0,"replay":true)", true, std::nullopt},
           {R"("cacheUpdatedAt":-5)", std::nullopt, std::nullopt},
           {R"("cacheUpdatedAt":"5")", std::nullopt, std::nullopt},
           {R"("cacheUpdatedAt":18446744073709551615)", std::nullopt, 18446744073709551615ULL},
       }) {
    // The fixed part ends in a comma, so each `extra` must hold at least one member and no closing
    // brace.
    const std::string frame = std::string(R"({"type":"resume_session","sessionId":" s ",)") +
                              R"("agent":" g ","profileId":"p","sessionWorkspace":"/w",)" +
                              c.extra + "}";
    auto input = parse(frame);
    ASSERT_TRUE(input) << frame;
    const auto& resume = std::get<WebInput::ResumeSession>(input->kind);
    EXPECT_EQ(resume.session_id, "s");
    EXPECT_EQ(resume.agent, "g");
    EXPECT_EQ(resume.profile_id, "p");
    EXPECT_EQ(resume.session_workspace, "/w");
    EXPECT_EQ(resume.replay, c.replay) << frame;
    EXPECT_EQ(resume.cache_updated_at, c.cache) << frame;
  }
}

TEST(ChatInput, FileKeys) {
  for (const char* key : {"photo.png", "file:///x/y", "http://h/a", "https://h/", "a b", "..."})
    EXPECT_TRUE(classify_file_key(key)) << key;
  for (const char* key : {"", ".", "..", "a/b", "a\\b", "c:x", "FILE://x", "ftp://h/a"})
    EXPECT_FALSE(classify_file_key(key)) << key;
  EXPECT_TRUE(is_url_reference("https://h"));
  EXPECT_FALSE(is_url_reference("photo.png"));
}

// The text and sender survive, but the agent chosen by the client is dropped.
TEST(ChatInput, BoundSocketsKeepOnlyTalkCancelAndAnswers) {
  auto message = bound::parse_frame(
      kRoute, "preview-owner",
      R"({"type":"message","text":"hi","agent":"codex","sessionAction":"new","profileId":"p"})");
  ASSERT_TRUE(message);
  const auto& m = std::get<bound::BoundInput::Message>(message->kind).message;
  EXPECT_EQ(m.text, "hi");
  EXPECT_EQ(m.sender, "preview-owner");
  EXPECT_FALSE(m.agent);

  auto plain = bound::parse_frame(kRoute, "preview-owner", "just text");
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::get<bound::BoundInput::Message>(plain->kind).message.text, "just text");

  // The general parser accepts these three kinds; here they must give nothing.
  for (const char* frame : {R"({"type":"set_mode","modeId":"plan"})",
                            R"({"type":"set_config_option","configId":"a","value":"b"})",
                            R"({"type":"resume_session","sessionId":"s"})"})
    EXPECT_FALSE(bound::parse_frame(kRoute, "preview-owner", frame)) << frame;
  auto cancel = bound::parse_frame(kRoute, "preview-owner", R"({"type":"cancel"})");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(std::get<bound::BoundInput::Cancel>(cancel->kind).route, kRoute);
  auto answer = bound::parse_frame(kRoute, "preview-owner",
                                   R"({"type":"permission_response","requestId":"r",
                                       "outcome":"cancelled"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<bound::BoundInput::PermissionResponse>(answer->kind).request_id, "r");
}

}  // namespace
}  // namespace qb::server::ws::chat
