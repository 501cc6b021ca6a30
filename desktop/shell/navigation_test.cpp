#include "desktop/shell/navigation.h"

#include <gtest/gtest.h>

namespace qb::desktop::shell {
namespace {

TEST(Navigation, OriginsOfWebAddresses) {
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://127.0.0.1:4100/qb/#token=abc", "http://127.0.0.1:4100"},
      {"HTTP://LocalHost:4100/qb", "http://localhost:4100"},
      {"http://example.com:80/a", "http://example.com"},
      {"https://example.com:443", "https://example.com"},
      {"https://example.com:8443?x=1", "https://example.com:8443"},
      {"http://127.0.0.1:04100/", "http://127.0.0.1:4100"},
      // The user part is no part of the host.
      {"http://127.0.0.1:4100@evil.example/qb/", "http://evil.example"},
      {"http://[::1]:4100/qb/", "http://[::1]:4100"},
      {"http://[::1]/qb/", "http://[::1]"},
      {"http://example.com:/a", "http://example.com"},
      {"http:///qb/", ""},
      // A colon left in the host after the port is split off, or characters no host has.
      {"http://127.0.0.1:410http://127.0.0.1:4100/", ""},
      {"http://exa mple.com/", ""},
      {"http://[::1/", ""},
      {"http://[zz::1]/", ""},
      {"http://host:12ab/", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"/qb/relative", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(Navigation, TheWindowStaysOnItsOrigin) {
  const std::string page = "http://127.0.0.1:4100";
  const struct {
    const char* target;
    bool new_window;
    Navigation want;
  } cases[] = {
      {"http://127.0.0.1:4100/qb/onboarding", false, Navigation::Follow},
      {"http://127.0.0.1:4100/qb/#token=abc", false, Navigation::Follow},
      {"about:blank", false, Navigation::Follow},
      // Another port, a prefix of the port, another host, a user part naming the page.
      {"http://127.0.0.1:41000/qb/", false, Navigation::OpenWithSystem},
      {"http://127.0.0.1:410/qb/", false, Navigation::OpenWithSystem},
      {"http://localhost:4100/qb/", false, Navigation::OpenWithSystem},
      {"http://127.0.0.1:4100@evil.example/", false, Navigation::OpenWithSystem},
      {"https://127.0.0.1:4100/qb/", false, Navigation::OpenWithSystem},
      {"https://docs.example/guide", false, Navigation::OpenWithSystem},
      {"mailto:help@example.com", false, Navigation::OpenWithSystem},
      {"TEL:+15550100", false, Navigation::OpenWithSystem},
      // A new window never opens inside the program, even on its own origin.
      {"http://127.0.0.1:4100/qb/", true, Navigation::OpenWithSystem},
      {"https://docs.example/", true, Navigation::OpenWithSystem},
      {"about:blank", true, Navigation::Refuse},
      // Schemes the system should not be asked to open.
      {"file:///etc/passwd", false, Navigation::Refuse},
      {"javascript:alert(1)", false, Navigation::Refuse},
      {"data:text/html,<p>x</p>", false, Navigation::Refuse},
      {"ftp://files.example/", false, Navigation::Refuse},
      {"http:///nohost", false, Navigation::Refuse},
      {"", false, Navigation::Refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_navigation(page, c.target, c.new_window), c.want)
        << c.target << (c.new_window ? " (new window)" : "");
}

TEST(Navigation, FragmentsAndMenuLabels) {
  EXPECT_EQ(without_fragment("http://127.0.0.1:4100/qb/#token=secret"),
            "http://127.0.0.1:4100/qb/");
  EXPECT_EQ(without_fragment("http://127.0.0.1:4100/qb/"), "http://127.0.0.1:4100/qb/");
  const struct {
    const char* model;
    const char* shown;
  } labels[] = {
      {"R&&D", "R&D"},    {"a &&&& b", "a && b"},       {"Tom & Jerry", "Tom & Jerry"},
      {"end &", "end &"}, {"snake_case", "snake_case"}, {"", ""},
  };
  for (const auto& c : labels) EXPECT_EQ(menu_label(c.model), c.shown) << c.model;
}

}  // namespace
}  // namespace qb::desktop::shell
