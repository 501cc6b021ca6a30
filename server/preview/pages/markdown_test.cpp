/*
 * Checks the Markdown page from the escaping of one string up to whole answers for files on disk.
 * The first tests feed tables of input and expected text to the pure helpers. Those in the middle
 * go through render(), which fixes the title, paths and nonce so that headers and markup can be
 * compared word for word. The last two drive render_markdown_page on a runtime over a temporary
 * folder; there the nonce is made afresh, so a test can match only its form.
 */
#include "server/preview/pages/markdown.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"
#include "server/preview/pages/assets.h"

namespace qb::server::preview::pages::markdown {
namespace {

using namespace std::chrono_literals;

// Has the form a fresh nonce takes, 32 lowercase hex digits, but is fixed so that expected
// policies and script tags can be written out in full.
constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";

// An absent header reads as empty text, so it shows up as an ordinary mismatch in EXPECT_EQ
// instead of dereferencing an empty optional.
std::string header(const web_server::Response& r, std::string_view name) {
  auto value = r.header(name);
  return value ? std::string(*value) : std::string();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". The needles used here cannot overlap themselves.
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(MarkdownText, EscapesForHtmlAndScripts) {
  const struct {
    std::string_view in, html, json;
  } cases[] = {
      {"plain", "plain", "\"plain\""},
      {"a & b < c > d \"q\" 'single'", "a &amp; b &lt; c &gt; d &quot;q&quot; 'single'",
       R"("a \u0026 b \u003c c \u003e d \"q\" 'single'")"},
      {"&lt;", "&amp;lt;", R"("\u0026lt;")"},
      {"</script><script>alert(1)</script>", "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;",
       R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
      {"line\nbreak\t\"é\" ✓", "line\nbreak\t&quot;é&quot; ✓", R"("line\nbreak\t\"é\" ✓")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html_escape(c.in), c.html) << c.in;
    const std::string json = script_json(c.in);
    EXPECT_EQ(json, c.json) << c.in;
    // What the browser's JSON.parse reads back is the text itself.
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), c.in);
  }
}

// The badge drops part seconds and does not carry minutes into hours: 90500 ms is 90 whole
// seconds, shown as 1:30, and 7200000 ms is shown as 120:00.
TEST(MarkdownPage, RemainingTimeAndCountdownBadge) {
  const auto now = Clock::now();
  EXPECT_EQ(remaining_ms(std::nullopt, now), std::nullopt);
  // An expiry in the past gives 0, which still draws a badge, while no expiry gives nothing and
  // draws none. The result is unsigned, so a negative difference must not reach it.
  EXPECT_EQ(remaining_ms(now - 1s, now), 0u);
  EXPECT_EQ(remaining_ms(now + 90500ms, now), 90500u);

  const struct {
    std::uint64_t ms;
    std::string_view shown;
  } badges[] = {{90500, ">1:30</span>"},
                {0, ">0:00</span>"},
                {3599999, ">59:59</span>"},
                {7200000, ">120:00</span>"},
                {61000, ">1:01</span>"}};
  for (const auto& b : badges) {
    const std::string bar = toolbar_html("T", "", b.ms, kNonce);
    // The expected text begins with the ">" that closes the tag, so "11:30" could not pass for
    // "1:30".
    EXPECT_NE(bar.find(std::string("<span class=\"badge\" id=\"timer\"") + std::string(b.shown)),
              std::string::npos)
        << bar;
    EXPECT_NE(bar.find("<script nonce=\"" + std::string(kNonce) + "\">"), std::string::npos);
    // The script adds the remaining time to the browser's own clock, so the countdown does not
    // depend on server and browser agreeing on the time.
    EXPECT_NE(bar.find("Date.now()+" + std::to_string(b.ms) + ";"), std::string::npos);
    EXPECT_NE(bar.find("\"Expired\""), std::string::npos);
  }
  const std::string no_expiry = toolbar_html("T", "root / a.md", std::nullopt, kNonce);
  // The whole bar is compared, which also pins the line of two spaces left where the badge would
  // stand.
  EXPECT_EQ(no_expiry,
            "<div class=\"toolbar\">\n"
            "  <img class=\"mark\" src=\"/qb/brand/quillbay-mark.svg\" alt=\"\">\n"
            "  <span class=\"title\">T</span>\n"
            "  <span class=\"subtitle\">root / a.md</span>\n"
            "  <span class=\"spacer\"></span>\n"
            "  \n"
            "</div>");
}

// Root and file are compared by whole path components, and a trailing slash on the root does not
// lose its name. A file outside the root leaves only the root's name, without the separator.
TEST(MarkdownPage, SubtitleNamesRootAndPlaceInIt) {
  const struct {
    std::string_view root, file, out;
  } cases[] = {
      {"/home/u/proj", "/home/u/proj/docs/read me.md", "proj / docs/read me.md"},
      {"/home/u/proj/", "/home/u/proj/a.md", "proj / a.md"},
      {"/home/u/proj", "/home/u/project/a.md", "proj"},  // a prefix of a name is not inside
      {"/home/u/proj", "/elsewhere/a.md", "proj"},
      {"/home/u/a<b>", "/home/u/a<b>/x&y.md", "a&lt;b&gt; / x&amp;y.md"},
      {"/home/u/bad\xff", "/home/u/bad\xff/a.md",
       " / a.md"},  // a name that is not UTF-8 is left out
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subtitle(c.root, c.file), c.out) << c.root << " " << c.file;
  }
}

struct Page {
  web_server::Response response;
  std::string body;
};

// The title holds each character that html_escape replaces. The expiry is counted from the same
// `now` that the renderer gets, so 90500ms leaves exactly 90500 ms however slowly the test runs.
Page render(bool standalone, std::optional<Clock::duration> expires_in,
            std::string_view text = "# Hello\n") {
  MarkdownPreview preview{"/work/proj/notes/a.md", "/work/proj", "Notes <&> \"draft\"", {}, true};
  const auto now = Clock::now();
  if (expires_in) preview.expires_at = now + *expires_in;
  auto response = render_markdown_text(preview, text, standalone, now, kNonce);
  // The body is copied before the response is moved from, so both members of Page hold the full
  // text.
  std::string body = response.body;
  return {std::move(response), std::move(body)};
}

// In standalone mode the countdown takes the subtitle's place: the subtitle is expected only
// without an expiry. In embedded mode an expiry changes nothing, as there is no toolbar to show
// it.
TEST(MarkdownPage, ModesDifferInToolbarBridgeAndFraming) {
  const std::string nonce(kNonce);
  const struct {
    bool standalone;
    std::optional<Clock::duration> expires_in;
    bool toolbar, bridge, badge, subtitle;
    std::string_view ancestors;
  } cases[] = {
      {true, std::nullopt, true, false, false, true, "frame-ancestors 'none'"},
      {true, 90500ms, true, false, true, false, "frame-ancestors 'none'"},
      {false, std::nullopt, false, true, false, false, "frame-ancestors 'self'"},
      {false, 90500ms, false, true, false, false, "frame-ancestors 'self'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "standalone " << c.standalone << " expiry " << c.expires_in.has_value());
    const Page page = render(c.standalone, c.expires_in);
    EXPECT_EQ(page.response.status, 200u);
    // ASSERT stops here on a wrong count, because the next lines index into the headers.
    ASSERT_EQ(page.response.headers.size(), 4u);
    EXPECT_EQ(page.response.headers[0].name, "Content-Type");
    EXPECT_EQ(page.response.headers[0].value, "text/html; charset=utf-8");
    EXPECT_EQ(page.response.headers[1].name, "Content-Security-Policy");
    EXPECT_EQ(page.response.headers[1].value,
              "default-src 'none'; script-src 'nonce-" + nonce +
                  "'; script-src-attr 'none'; style-src 'self' 'unsafe-inline'; img-src 'self' "
                  "https:; base-uri 'none'; form-action 'none'; " +
                  std::string(c.ancestors));
    EXPECT_EQ(header(page.response, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(header(page.response, "X-Content-Type-Options"), "nosniff");

    EXPECT_EQ(page.body.find("class=\"toolbar\"") != std::string::npos, c.toolbar);
    EXPECT_EQ(page.body.find(assets::review_bridge_url()) != std::string::npos, c.bridge);
    EXPECT_EQ(page.body.find("id=\"timer\"") != std::string::npos, c.badge);
    EXPECT_EQ(page.body.find("class=\"subtitle\">proj / notes/a.md<") != std::string::npos,
              c.subtitle);
    // Every script element carries the nonce; nothing is loaded from another origin.
    EXPECT_EQ(count(page.body, "<script"), count(page.body, "<script nonce=\"" + nonce + "\""));
    // The sample text has no links, so an address found here could come only from the page's own
    // markup or inline scripts.
    EXPECT_EQ(page.body.find("https://"), std::string::npos);
    EXPECT_EQ(page.body.find("http://"), std::string::npos);
    // Matches an attribute such as onclick= only inside a tag. The policy's script-src-attr 'none'
    // would keep such a handler from running anyway.
    EXPECT_FALSE(std::regex_search(page.body, std::regex("<[^>]*\\son[a-z]+\\s*=")))
        << "no inline event handler";
  }
}

// Script tags without async or defer run in document order, so the article, the JSON source and
// both libraries must come before the inline script that works with them.
TEST(MarkdownPage, LoadsItsOwnAssetsInOrder) {
  const Page page = render(false, std::nullopt);
  const std::string nonce(kNonce);
  const std::vector<std::string> in_order = {
      "<link rel=\"stylesheet\" href=\"" + assets::theme_url() + "\">",
      "<link rel=\"stylesheet\" href=\"/qb/preview/assets/github-markdown-light-5.9.0.css\">",
      "<style>",
      "<article class=\"markdown-body\" id=\"content\"></article>",
      "<script nonce=\"" + nonce + "\" id=\"markdown-source\" type=\"application/json\">",
      "<script nonce=\"" + nonce +
          "\" src=\"/qb/preview/assets/dompurify-3.4.12.min.js\"></script>",
      "<script nonce=\"" + nonce + "\" src=\"/qb/preview/assets/marked-15.0.12.min.js\"></script>",
      "<script nonce=\"" + nonce + "\">(function () {",
      "<script nonce=\"" + nonce + "\" src=\"" + assets::review_bridge_url() + "\"></script>",
  };
  // Each search starts where the last match ended, so the right pieces in the wrong order fail as
  // well.
  std::size_t at = 0;
  for (const auto& piece : in_order) {
    const auto found = page.body.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found + piece.size();
  }
  EXPECT_TRUE(std::regex_search(
      assets::theme_url(), std::regex("^/qb/preview/assets/theme-0\\.7\\.25\\.css\\?v=[0-9]+$")));
}

// Besides the end tag, the text holds "<!--" followed by "<script>", which switches an HTML parser
// into a state where a later "</script>" need not end the element. Escaping each "<" rules out
// both.
TEST(MarkdownPage, FileTextCannotLeaveItsScriptElement) {
  const std::string text = "a</script><script>alert(1)</script>\n<!-- <script> & \u2028";
  const Page page = render(true, std::nullopt, text);
  const std::string open = "type=\"application/json\">";
  const auto start = page.body.find(open) + open.size();
  // The first end tag after the opening must be the element's own. Had the one in the text come
  // through, the cut would leave only `"a`, which does not parse.
  const auto end = page.body.find("</script>", start);
  const std::string json = page.body.substr(start, end - start);
  EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), text);
  EXPECT_EQ(json.find('<'), std::string::npos);
}

// Standalone mode is used because the title then appears twice, in the head and in the toolbar.
// Escaping it twice would give "&amp;lt;" and fail.
TEST(MarkdownPage, TitleIsEscapedInTitleAndToolbar) {
  const Page page = render(true, std::nullopt);
  const std::string escaped = "Notes &lt;&amp;&gt; &quot;draft&quot;";
  EXPECT_NE(page.body.find("<title>" + escaped + "</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<span class=\"title\">" + escaped + "</span>"), std::string::npos);
  EXPECT_EQ(page.body.find("Notes <&>"), std::string::npos);
}

TEST(MarkdownPage, ReadsTheFileOnEveryRequest) {
  rt::Runtime runtime;
  testing::TempDir dir("mdpage");
  const auto file = dir.file("proj/a.md", "# One\n");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28, "(", is no continuation byte, so the file is
  // not valid UTF-8.
  const auto bad = dir.file("proj/bad.md", "ok \xc3\x28 no");
  MarkdownPreview preview{file, dir / "proj", "A", {}, true};
  auto render_now = [&](MarkdownPreview p, bool standalone) {
    return runtime.block_on(render_markdown_page(std::move(p), standalone));
  };

  auto first = render_now(preview, true);
  EXPECT_EQ(first.status, 200u);
  EXPECT_NE(first.body.find("\"# One\\n\""), std::string::npos);
  // The same preview is rendered again after its file is rewritten, so text kept from the first
  // answer would still show "# One".
  dir.file("proj/a.md", "# Two\n");
  auto second = render_now(preview, false);
  EXPECT_NE(second.body.find("\"# Two\\n\""), std::string::npos);
  // A fresh nonce for each answer.
  const std::regex nonce("'nonce-([0-9a-f]{32})'");
  std::smatch m1, m2;
  // The matches hold iterators into the searched text, so each policy is copied to a named string
  // that lives as long as they do.
  const std::string p1(*first.header("Content-Security-Policy"));
  const std::string p2(*second.header("Content-Security-Policy"));
  ASSERT_TRUE(std::regex_search(p1, m1, nonce));
  ASSERT_TRUE(std::regex_search(p2, m2, nonce));
  EXPECT_NE(m1[1].str(), m2[1].str());

  // The first row names a readable file and still expects 400: the kind of preview decides before
  // the file's content does.
  const struct {
    std::filesystem::path path;
    bool is_file;
    unsigned status;
    std::string body;
  } failures[] = {
      {file, false, 400, "This preview serves a server, not a file."},
      {dir / "proj/missing.md", true, 500,
       "Failed to read file: No such file or directory (os error 2)"},
      {bad, true, 500, "Failed to read file: stream did not contain valid UTF-8"},
  };
  for (const auto& f : failures) {
    MarkdownPreview p = preview;
    p.file_path = f.path;
    p.is_file = f.is_file;
    auto answer = render_now(p, true);
    EXPECT_EQ(answer.status, f.status) << f.path;
    EXPECT_EQ(answer.body, f.body);
    EXPECT_EQ(header(answer, "Content-Type"), "text/plain; charset=utf-8");
  }
  runtime.stop();
}

// A previewed file replaced, after it was registered, by a hard link to one of the data folder's
// secret files is not served.
TEST(MarkdownPage, NeverServesTheDataFoldersSecrets) {
  rt::Runtime runtime;
  testing::TempDir dir("mdsecret");
  // Makes the temporary folder the data folder before anything is rendered, so that the auth.json
  // below counts as one of its secrets.
  const testing::ScopedEnv data_env("QUILLBAY_DATA_DIR", (dir / "data").string());
  const auto auth = dir.file("data/auth.json", R"({"token":"secret"})");
  const auto file = dir.file("proj/notes.md", "# Notes\n");
  MarkdownPreview preview{file, dir / "proj", "Notes", {}, true};
  // Shows that the preview is served before the swap, so the 403 further down is due to the link
  // and not to the setup.
  EXPECT_EQ(runtime.block_on(render_markdown_page(preview, true)).status, 200u);
  // A hard link cannot be made over an existing name, so the file goes first. The link then has an
  // ordinary path inside the project, and only the identity of the file behind it gives it away.
  std::filesystem::remove(file);
  std::filesystem::create_hard_link(auth, file);
  const auto answer = runtime.block_on(render_markdown_page(preview, true));
  EXPECT_EQ(answer.status, 403u);
  // The closing quote belongs to the token in the JSON; it keeps the folder label "mdsecret" from
  // matching if the answer names a path.
  EXPECT_EQ(answer.body.find("secret\""), std::string::npos) << answer.body;
  runtime.stop();
}

}  // namespace
}  // namespace qb::server::preview::pages::markdown
