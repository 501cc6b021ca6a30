/*
 * Checks how the handler that closes a terminal answers for ids in each accepted form and for
 * texts that are no id.
 */
#include "server/api/sessions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/pty/manager.h"
#include "server/api/answers_test_support.h"

namespace qb::server::api::sessions {
namespace {

using SessionEndpoints = testing::HandlerTest;

TEST_F(SessionEndpoints, PtyCloseParsesEveryIdForm) {
  // The session map is empty, so an id that parses can only end in 404. That tells it apart from a
  // text that fails to parse, which gives 400.
  state_.pty_manager =
      std::make_shared<pty::PtyManager>(std::make_shared<pty::SessionMap>(), runtime_.executor());
  struct Case {
    std::string id;
    unsigned status;
    std::string text;
  };
  // The messages repeat the id as the client wrote it, with its capitals, braces or prefix, not in
  // normal form. The last id has 32 characters but ends in "g", which is not a hexadecimal digit.
  const Case cases[] = {
      {"not-a-uuid", 400, "Invalid session id: not-a-uuid"},
      {"", 400, "Invalid session id: "},
      {"0123456789ABCDEF0123456789abcdef", 404,
       "PTY session 0123456789ABCDEF0123456789abcdef not found"},
      {"01234567-89ab-cdef-0123-456789abcdef", 404,
       "PTY session 01234567-89ab-cdef-0123-456789abcdef not found"},
      {"{01234567-89ab-cdef-0123-456789abcdef}", 404,
       "PTY session {01234567-89ab-cdef-0123-456789abcdef} not found"},
      {"urn:uuid:01234567-89AB-cdef-0123-456789abcdef", 404,
       "PTY session urn:uuid:01234567-89AB-cdef-0123-456789abcdef not found"},
      {"0123456789ABCDEF0123456789abcdeg", 400,
       "Invalid session id: 0123456789ABCDEF0123456789abcdeg"},
  };
  for (const auto& c : cases) {
    const auto answer = call(kill_pty_session, {}, {{"session_id", c.id}});
    EXPECT_EQ(answer.status, c.status) << c.id;
    EXPECT_EQ(answer.body, c.text);
  }
}

}  // namespace
}  // namespace qb::server::api::sessions
