/*
 * Drives the upload and download handlers through hand-built requests, without a server or socket,
 * and checks status, body, headers and the files left on disk. The fixture gives each test its own
 * data directory, so the upload cache does not exist until a test stores something. Most download
 * tests therefore upload first and use the uri from the answer. Two further tests call the
 * response builder and the address check directly, without the fixture.
 */
#include "server/api/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/http/form.h"
#include "core/json/json.h"
#include "core/rt/runtime.h"
#include "core/testing/env.h"
#include "core/testing/temp_dir.h"
#include "server/api/files_download.h"
#include "server/api/files_names.h"
#include "server/api/files_upload.h"

namespace qb::server::api::files {
namespace {

namespace fs = std::filesystem;
using web_server::Request;
using web_server::Response;

// Form-encodes the pairs, so names holding '#', '%' or '&' arrive intact as parameter values.
// Repeated keys are possible because the pairs are a list, not a map.
std::string query(std::vector<std::pair<std::string, std::string>> params) {
  return http::form_encode(params);
}

// Holds what a handler call needs: a temporary data directory, the environment variable pointing
// to it, a runtime to wait on and the server state. upload and fetch return the raw response for
// any outcome, while stored also expects success and parses the answer.
class ChatFiles : public ::testing::Test {
 protected:
  Response upload(std::vector<std::pair<std::string, std::string>> params, std::string body,
                  std::optional<std::string> content_type = std::nullopt,
                  std::string path = "/api/chat/uploads") {
    Request request;
    request.method = web_server::Method::Post;
    request.path = std::move(path);
    request.query = query(std::move(params));
    request.body = std::move(body);
    // The header is added only when given, so that an absent header and an empty one remain
    // different cases.
    if (content_type) request.headers.push_back({"Content-Type", *content_type});
    // Waits for the handler to finish, which keeps the local request alive for as long as the
    // handler may refer to it.
    return runtime_.block_on(upload_chat_file(state_, request));
  }

  Response fetch(std::vector<std::pair<std::string, std::string>> params) {
    Request request;
    request.path = "/api/chat/files/download";
    request.query = query(std::move(params));
    return runtime_.block_on(download_chat_file(state_, request));
  }

  // Uploads and checks success; the answer document.
  json::Json stored(std::vector<std::pair<std::string, std::string>> params, std::string body,
                    std::optional<std::string> content_type = std::nullopt) {
    const auto answer = upload(std::move(params), std::move(body), std::move(content_type));
    // EXPECT rather than ASSERT, since the fatal form returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "application/json");
    return json::Json::parse(answer.body);
  }

  // Members are built in this order and destroyed in reverse: env_ needs the path of data_, and
  // the directory must outlast the variable that points to it.
  testing::TempDir data_{"chat-files"};
  testing::ScopedEnv env_{"QUILLBAY_DATA_DIR", data_.path().string()};
  rt::Runtime runtime_;
  web_server::WebServerState state_;
};

// A declared type wins over the name: "a.txt" sent as image/png is stored as image/png. A generic
// application/octet-stream header gives way to the name, so "photo.PNG" becomes image/png. The
// accepted declaration is trimmed but otherwise kept, so " Image/PNG; q=1 " retains its capitals
// and its parameter.
TEST_F(ChatFiles, UploadDecidesTheTypeFromTheDeclarationAndTheName) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    std::optional<std::string> header;
    std::string name;
    std::string type;
  };
  const Case cases[] = {
      {{{"filename", "notes.md"}}, std::nullopt, "notes.md", "text/markdown; charset=utf-8"},
      {{{"filename", "photo.PNG"}}, "application/octet-stream", "photo.PNG", "image/png"},
      {{{"filename", "x.bin"}, {"mime_type", " Image/PNG; q=1 "}},
       std::nullopt,
       "x.bin",
       "Image/PNG; q=1"},
      {{{"filename", "a.txt"}, {"mime_type", "image/png"}}, std::nullopt, "a.txt", "image/png"},
      // An empty mime_type still hides the header.
      {{{"filename", "a.png"}, {"mime_type", ""}}, "text/plain", "a.png", "image/png"},
      {{{"filename", "   "}, {"mime_type", "text/plain"}},
       std::nullopt,
       "attachment",
       "text/plain"},
      {{{"filename", "../../etc/passwd"}, {"mime_type", "text/plain"}},
       std::nullopt,
       "passwd",
       "text/plain"},
      // A header with a byte outside visible ASCII counts as absent.
      {{{"filename", "n.json"}}, "image/p\xC3\xA9g", "n.json", "application/json"},
  };
  for (const auto& c : cases) {
    const auto doc = stored(c.params, "bytes", c.header);
    EXPECT_EQ(doc["name"], c.name);
    EXPECT_EQ(doc["mime_type"], c.type);
    EXPECT_EQ(doc["size"], 5);
    const std::string id = doc["id"].get<std::string>();
    EXPECT_EQ(id.size(), 36u);
    // Each upload has a directory of its own, named by its id, with the sanitised name inside it.
    // Two uploads of the same name therefore do not collide as long as their ids differ.
    const fs::path file = upload_cache_dir() / id / c.name;
    std::ifstream in(file, std::ios::binary);
    // The empty braces are the end-of-stream iterator. If the file could not be opened, the text
    // read is empty and the comparison fails.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "bytes") << file;
  }
}

// "song.mp3" with an empty body gets 400 and not 415, so emptiness is checked before the type. The
// 415 text repeats the declared type with its parameters, and names application/octet-stream when
// neither the declaration nor the name gives a type.
TEST_F(ChatFiles, UploadRefusalsComeInTheirOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    std::optional<std::string> header;
    std::string body;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {{{"filename", "song.mp3"}}, std::nullopt, "x", 415, "file type audio/mpeg is not allowed"},
      {{{"filename", "data.bin"}},
       "application/octet-stream",
       "x",
       415,
       "file type application/octet-stream is not allowed"},
      {{},
       "multipart/form-data; boundary=zz",
       "x",
       415,
       "file type multipart/form-data; boundary=zz is not allowed"},
      {{}, std::nullopt, "x", 415, "file type application/octet-stream is not allowed"},
      {{{"filename", "song.mp3"}}, std::nullopt, "", 400, "uploaded file is empty"},
      {{{"filename", "a.txt"}},
       std::nullopt,
       std::string(kMaxUploadBytes + 1, 'a'),
       413,
       "uploaded file exceeds 20 MB limit"},
      {{{"filename", "a"}, {"filename", "b"}},
       std::nullopt,
       "x",
       400,
       "Failed to deserialize query string: duplicate field `filename`"},
  };
  for (const auto& c : cases) {
    const auto answer = upload(c.params, c.body, c.header);
    EXPECT_EQ(answer.status, c.status) << c.text;
    EXPECT_EQ(answer.body, c.text);
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
  }
  // Must come before the upload below, which succeeds and creates the directory. It shows that
  // none of the refused requests left anything on disk.
  EXPECT_FALSE(fs::exists(upload_cache_dir()));
  // The limit is inclusive: exactly kMaxUploadBytes is accepted, and one byte more was refused
  // above.
  EXPECT_EQ(upload({{"filename", "a.txt"}}, std::string(kMaxUploadBytes, 'a')).status, 200u);
}

// The handler is the same as in the other tests; only the path differs. The 403 has to come before
// anything is written, hence the check that no cache directory appeared.
TEST_F(ChatFiles, PreviewRouteUploadNeedsTheOwner) {
  const auto answer =
      upload({{"filename", "a.txt"}}, "x", std::nullopt, "/preview/u/s1/chat/uploads");
  EXPECT_EQ(answer.status, 403u);
  EXPECT_EQ(answer.body, "Preview owner access is required.");
  EXPECT_FALSE(fs::exists(upload_cache_dir()));
}

// Each name holds something that a careless file URI would lose. Left unescaped, "100%25 done.txt"
// would decode to "100% done.txt", and "a#b.md" would be cut to "a"; either way the stored file
// would not be found.
TEST_F(ChatFiles, EveryStoredNameDownloadsAgainThroughItsUri) {
  const std::string names[] = {"photo.png",  "100%25 done.txt",          "a#b.md",
                               "what?.json", "r\xC3\xA9sum\xC3\xA9.pdf", "sp ace.csv",
                               "q\"uote.txt"};
  for (const auto& name : names) {
    const std::string body = "content of " + name;
    // Declaring text/plain keeps the type rules out of the way, so that only the name varies.
    const auto doc = stored({{"filename", name}, {"mime_type", "text/plain"}}, body);
    const std::string uri = doc["uri"].get<std::string>();
    ASSERT_TRUE(uri.starts_with("file://")) << uri;
    const auto answer = fetch({{"uri", uri}, {"name", doc["name"].get<std::string>()}});
    EXPECT_EQ(answer.status, 200u) << name << ": " << answer.body;
    EXPECT_EQ(answer.body, body);
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    // Without a name the one taken from the uri is the stored one.
    EXPECT_EQ(fetch({{"uri", uri}}).header("content-disposition"),
              answer.header("content-disposition"))
        << name;
  }
  // The hex escape ends before 'P', which is not a hex digit, so the body is the byte 0x89
  // followed by "PNG". No type is declared, so image/png comes from the name.
  const auto png = stored({{"filename", "pic.png"}}, "\x89PNG");
  const auto shown = fetch({{"uri", png["uri"].get<std::string>()}, {"inline", "true"}});
  EXPECT_EQ(shown.header("content-type"), "image/png");
  EXPECT_EQ(shown.header("content-disposition"),
            "inline; filename=\"pic.png\"; filename*=UTF-8''pic.png");
}

// Containment is judged on the real location, not on the text of the path: both the ".." path and
// the symbolic link start inside the cache and lead to settings.json outside it. A missing file
// inside the cache gives 404 instead of 403.
TEST_F(ChatFiles, LocalDownloadsStayInsideTheCache) {
  // Has to run first: the upload creates the cache directory in which the link is placed.
  const auto doc = stored({{"filename", "in.txt"}}, "inside");
  const fs::path cache = upload_cache_dir();
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // used.
  std::ofstream(data_.path() / "settings.json") << "{\"secret\":1}";
  fs::create_symlink(data_.path() / "settings.json", cache / "link.txt");
  // From <data>/.cache/web-uploads two steps up reach <data>, where settings.json exists, so the
  // 403 cannot be mistaken for a missing file.
  const std::string escape = "file://" + cache.string() + "/../../settings.json";
  struct Case {
    std::string uri;
    unsigned status;
    std::string text_start;
  };
  const Case cases[] = {
      {escape, 403, "file is outside the chat upload cache"},
      {(cache / "link.txt").string(), 403, "file is outside the chat upload cache"},
      {"file://" + (cache / "nope.txt").string(), 404,
       "failed to read file " + (cache / "nope.txt").string() + ": "},
      {"relative/path.txt", 400, "unsupported file uri scheme"},
      {"HTTP://example.com/x", 400, "unsupported file uri scheme"},
      {"   ", 400, "missing file uri"},
      {"file://" + cache.string(), 404, "failed to read file "},
  };
  for (const auto& c : cases) {
    const auto answer = fetch({{"uri", c.uri}});
    EXPECT_EQ(answer.status, c.status) << c.uri;
    // Only the start is compared, because the read errors end in a text that comes from the
    // system.
    EXPECT_TRUE(answer.body.starts_with(c.text_start)) << answer.body;
  }
  const auto missing = fetch({{"name", "x"}});
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `uri`");
  EXPECT_EQ(fetch({{"uri", doc["uri"].get<std::string>()}, {"inline", "yes"}}).status, 400u);
}

// The cache directory is looked up before the path is judged, so even a path outside it gives 404
// here and not 403.
TEST_F(ChatFiles, NoUploadYetMeansTheCacheIsUnavailable) {
  const auto answer = fetch({{"uri", "/tmp/x"}});
  EXPECT_EQ(answer.status, 404u);
  EXPECT_TRUE(answer.body.starts_with("upload cache is unavailable: ")) << answer.body;
}

// A line break in a header value would end the header and let the rest, "Set-Cookie: a=b", stand
// as a header of its own. A tab inside the value is allowed and kept, while the outer spaces are
// trimmed.
TEST_F(ChatFiles, DeclaredTypeWithAControlCharacterIsRefused) {
  const auto doc = stored({{"filename", "a.txt"}}, "x");
  const std::vector<std::string> bad_types{"text/plain\r\nSet-Cookie: a=b", "text/\x01", "a\x7f"};
  for (const auto& bad : bad_types) {
    const auto answer = fetch({{"uri", doc["uri"].get<std::string>()}, {"mime_type", bad}});
    EXPECT_EQ(answer.status, 500u);
    EXPECT_TRUE(answer.body.starts_with("failed to build download response: ")) << answer.body;
  }
  const auto plain =
      fetch({{"uri", doc["uri"].get<std::string>()}, {"mime_type", " text/x-a\t1 "}});
  EXPECT_EQ(plain.header("content-type"), "text/x-a\t1");
}

// The plain filename replaces each character outside its allowed set with one '_', so a three-byte
// character also gives a single underscore, while filename* percent-encodes every byte of it.
// Asking for inline is honoured for PNG and GIF here, but PDF and SVG are still sent as
// attachments. An empty name becomes "download" in the first form only.
TEST(ChatFileDownload, ContentDispositionNamesTheFileTwice) {
  struct Case {
    std::string name;
    std::string type;
    bool inline_display;
    std::string disposition;
  };
  const Case cases[] = {
      {"r\xC3\xA9sum\xC3\xA9.pdf", "application/pdf", true,
       "attachment; filename=\"r_sum_.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "image/png", true,
       "inline; filename=\"__\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC"},
      {"a b\".svg", "image/svg+xml", true,
       "attachment; filename=\"a_b_.svg\"; filename*=UTF-8''a%20b%22.svg"},
      {"", "IMAGE/GIF; x=1", true, "inline; filename=\"download\"; filename*=UTF-8''"},
      {"p.png", "image/png", false, "attachment; filename=\"p.png\"; filename*=UTF-8''p.png"},
  };
  for (const auto& c : cases) {
    auto response = build_download_response(std::string("b"), c.name, c.type, c.inline_display);
    // Fatal, because the lines below dereference the response; the size check guards the indexing
    // in the same way.
    ASSERT_TRUE(response) << c.name;
    ASSERT_EQ(response->headers.size(), 3u);
    EXPECT_EQ(response->headers[0].name, "Content-Type");
    // The type is sent as given, capitals and parameters included, although "IMAGE/GIF; x=1" was
    // recognised as an image when choosing inline.
    EXPECT_EQ(response->headers[0].value, c.type);
    EXPECT_EQ(response->headers[1].name, "x-content-type-options");
    EXPECT_EQ(response->headers[2].value, c.disposition);
  }
}

TEST(ChatFileDownload, AddressGuard) {
  struct Case {
    std::string address;
    bool refused;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"10.1.2.3", true},
      {"169.254.169.254", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.0.1", false},
      {"192.168.1.1", true},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"198.18.0.1", true},
      {"198.19.255.1", true},
      {"198.20.0.1", false},
      {"192.0.2.1", true},
      {"192.0.0.170", true},
      {"192.1.0.1", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"100.63.0.1", false},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"::", true},
      {"::1", true},
      {"ff02::1", true},
      {"fc00::1", true},
      {"fd12::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"::ffff:192.168.1.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},
      {"::8.8.8.8", true},
      {"64:ff9b::a00:1", true},
      {"64:ff9b::808:808", true},
      {"64:ff9b:1::1", false},
      {"2002:c0a8:101::1", true},
      {"2001:4860:4860::8888", false},
      {"2606:4700::1111", false},
  };
  // make_address throws on text it cannot parse, so a mistyped entry fails the test instead of
  // being skipped.
  for (const auto& c : cases)
    EXPECT_EQ(is_local_or_private(boost::asio::ip::make_address(c.address)), c.refused)
        << c.address;
}

TEST_F(ChatFiles, RemoteHostsThatAreLocalAreRefusedBeforeAnyConnection) {
  struct Case {
    std::string uri;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {"http://localhost:8080/x", 403, "remote file host resolves to a local address"},
      {"http://LOCALHOST/x", 403, "remote file host resolves to a local address"},
      {"http://127.0.0.1/x", 403, "remote file host resolves to a local or private address"},
      {"http://[::1]/x", 403, "remote file host resolves to a local or private address"},
      {"http://10.1.2.3/x", 403, "remote file host resolves to a local or private address"},
      {"http://[::ffff:192.168.1.1]/x", 403,
       "remote file host resolves to a local or private address"},
      {"http://0x7f000001/x", 403, "remote file host resolves to a local or private address"},
  };
  for (const auto& c : cases) {
    const auto answer = fetch({{"uri", c.uri}});
    EXPECT_EQ(answer.status, c.status) << c.uri;
    EXPECT_EQ(answer.body, c.text) << c.uri;
  }
  // A space in the host makes the URI invalid, so this is a 400 for its form and not a 403 for its
  // target.
  const auto bad = fetch({{"uri", "http://exa mple.com/x"}});
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(bad.body.starts_with("invalid remote file uri: ")) << bad.body;
}

}  // namespace
}  // namespace qb::server::api::files
