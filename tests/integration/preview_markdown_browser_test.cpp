// The Markdown preview page in a real browser: headless chromium loads the page and its assets
// from a loopback server, runs the pinned renderer and sanitiser under the page's policy, and
// its serialised DOM shows what a reader would see.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/process/env/child_run.h"
#include "core/rt/runtime.h"
#include "core/testing/http_server.h"
#include "core/testing/temp_dir.h"
#include "server/preview/pages/assets.h"
#include "server/preview/pages/markdown.h"

namespace qb::server::preview::pages {
namespace {

constexpr std::string_view kHostileMarkdown = R"md(# Hello preview

Links: [web](https://example.com/x), [relative](docs/a.md), [script](javascript:document.title='PWNED-link'), [mail](mailto:a@b.test).

<script>document.title = "PWNED-script";</script>
<img src="x" onerror="document.body.setAttribute('data-pwned', 'img')" alt="broken">
<p onclick="document.title='PWNED-click'" style="color:red">clicky</p>
<iframe src="https://example.com/frame"></iframe>

![remote](https://example.com/i.png) ![insecure](http://example.com/i.png) ![inline](data:image/png;base64,AAAA) ![near](pics/a.png)

<table><tr><td width="5000">w5000</td><td width="100%">w100p</td><td width="0">w0</td><td width="4096">w4096</td><td width="150%">w150p</td></tr></table>

- [x] done
- [ ] todo

```js
const a = "</script>";
```
)md";

http::Headers headers_of(const web_server::Response& response) {
  http::Headers out;
  for (const auto& h : response.headers) out.push_back(h);
  return out;
}

std::string between(const std::string& text, std::string_view open, std::string_view close) {
  const auto start = text.find(open);
  if (start == std::string::npos) return {};
  const auto end = text.find(close, start + open.size());
  return text.substr(start + open.size(), end - start - open.size());
}

TEST(MarkdownPageInBrowser, RendersSanitisedMarkdown) {
  rt::Runtime runtime;
  testing::HttpServer server(runtime);
  testing::TempDir profile("chromium");

  markdown::MarkdownPreview preview{"/work/proj/a.md", "/work/proj", "Notes", {}, true};
  const auto page = markdown::render_markdown_text(
      preview, kHostileMarkdown, true, markdown::Clock::now(), "0123456789abcdef0123456789abcdef");
  server.route("/qb/preview/s/page", testing::http_reply(200, page.body, headers_of(page)));
  for (auto path : {assets::kMarkedPath, assets::kDompurifyPath, assets::kMarkdownCssPath,
                    assets::kThemePath}) {
    const auto answer = assets::asset_response(*assets::find_asset(path), std::nullopt);
    server.route("/qb" + std::string(path),
                 testing::http_reply(200, answer.body, headers_of(answer)));
  }

  process::env::ChildSpec spec;
  spec.program = "chromium";
  spec.args = {"--headless",
               "--no-sandbox",
               "--disable-gpu",
               "--no-first-run",
               "--user-data-dir=" + profile.path().string(),
               "--virtual-time-budget=5000",
               "--dump-dom",
               server.url("/qb/preview/s/page")};
  spec.env = process::env::read_process_env();
  auto run = process::env::run_child_blocking(std::move(spec), std::chrono::seconds(90));
  ASSERT_TRUE(run) << "chromium did not start: " << run.error().message();
  ASSERT_EQ(run->exit_code, 0) << run->err;
  const std::string& dom = run->out;

  // The page's scripts ran: the article holds the rendered Markdown.
  const std::string article = between(dom, "id=\"content\">", "</article>");
  ASSERT_NE(article.find("<h1>Hello preview</h1>"), std::string::npos) << dom;
  EXPECT_EQ(between(dom, "<title>", "</title>"), "Notes");
  EXPECT_EQ(dom.find("<body data-pwned"), std::string::npos);

  // Nothing that runs, frames or restyles survives.
  for (std::string_view gone : {"<script", "<iframe", "onerror", "onclick",
                                "style=", "javascript:", "PWNED", "data:image"}) {
    EXPECT_EQ(article.find(gone), std::string::npos) << gone << " in " << article;
  }
  EXPECT_NE(article.find("<p>clicky</p>"), std::string::npos);

  // Links: web and mail links stay, a relative one is made absolute, a script link is text.
  const std::string origin = server.url("/");
  EXPECT_NE(article.find("<a href=\"https://example.com/x\">web</a>"), std::string::npos);
  EXPECT_NE(article.find("<a href=\"" + origin + "qb/preview/s/docs/a.md\">relative</a>"),
            std::string::npos)
      << article;
  EXPECT_NE(article.find("<a href=\"mailto:a@b.test\">mail</a>"), std::string::npos);
  EXPECT_NE(article.find(", script, "), std::string::npos);

  // Images: only absolute https sources stay; the others become their alt text.
  EXPECT_NE(article.find("<img src=\"https://example.com/i.png\" alt=\"remote\">"),
            std::string::npos);
  for (std::string_view alt : {"insecure", "inline", "near", "broken"}) {
    EXPECT_EQ(article.find("alt=\"" + std::string(alt) + "\""), std::string::npos) << alt;
    EXPECT_NE(article.find(alt), std::string::npos) << alt;
  }

  // Widths: whole numbers 1-4096 and percentages 1-100 only.
  EXPECT_NE(article.find("<td width=\"100%\">w100p</td>"), std::string::npos) << article;
  EXPECT_NE(article.find("<td width=\"4096\">w4096</td>"), std::string::npos);
  for (std::string_view bare : {"<td>w5000</td>", "<td>w0</td>", "<td>w150p</td>"}) {
    EXPECT_NE(article.find(bare), std::string::npos) << bare;
  }

  // Task list boxes are disabled checkboxes; code keeps its text.
  EXPECT_NE(article.find("<input checked=\"\" disabled=\"\" type=\"checkbox\"> done"),
            std::string::npos);
  EXPECT_NE(article.find("<code class=\"language-js\">const a = \"&lt;/script&gt;\";"),
            std::string::npos);
}

}  // namespace
}  // namespace qb::server::preview::pages
