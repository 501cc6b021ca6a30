#pragma once

// Test helpers: a Node.js release as the release index, SHASUMS256.txt and the linux-x64 tarball
// serve it, on the test HTTP server.

#include <string>
#include <string_view>

#include "core/runtimes/releases.h"
#include "core/testing/archives.h"
#include "core/testing/http_server.h"

namespace qb::runtimes::testing {

inline constexpr std::string_view kLtsVersion = "v22.12.0";
inline constexpr std::string_view kLtsTarball = "node-v22.12.0-linux-x64.tar.gz";

// The release as the tarballs hold it: everything under one top folder, with bin/node (a script
// that prints `version_line`) and bin/npm linking into lib/.
inline std::string node_tarball(std::string_view version_line) {
  using namespace qb::testing;
  const std::string top = "node-v22.12.0-linux-x64/";
  return make_archive(
      ArchiveFormat::TarGz,
      {dir(top),
       file(top + "bin/node", "#!/bin/sh\necho " + std::string(version_line) + "\n", 0755),
       file(top + "lib/node_modules/npm/bin/npm-cli.js", "// npm\n"),
       symlink(top + "bin/npm", "../lib/node_modules/npm/bin/npm-cli.js")});
}

// An index whose newest LTS is kLtsVersion, between a newer current and an older LTS release.
inline std::string node_index() {
  return R"([
    {"version": "v23.4.0", "lts": false, "files": ["linux-x64", "win-x64-zip"]},
    {"version": "v22.12.0", "lts": "Jod", "files": ["linux-x64", "win-x64-zip"]},
    {"version": "v20.18.1", "lts": "Iron", "files": ["linux-x64", "win-x64-zip"]}
  ])";
}

// Serves /dist/index.json, the release's SHASUMS256.txt listing `digest` for `tarball`, and the
// tarball.
inline void serve_node_release(qb::testing::HttpServer& server, const std::string& tarball,
                               const std::string& digest) {
  using namespace qb::testing;
  const std::string name(kLtsTarball);
  server.route("/dist/index.json", http_reply(200, node_index()));
  server.route(
      "/dist/v22.12.0/SHASUMS256.txt",
      http_reply(200, "0000  node-v22.12.0-win-x64.zip\r\n" + digest + "  " + name + "\r\n"));
  server.route("/dist/v22.12.0/" + name, http_reply(200, tarball));
}

inline NodeDistSource node_source(const qb::testing::HttpServer& server) {
  return {server.url("/dist/index.json"), server.url("/dist/")};
}

}  // namespace qb::runtimes::testing
