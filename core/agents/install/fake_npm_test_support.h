#pragma once

// Test helpers: a fake npm (a node script at the place where npm-cli.js is looked for, beside a
// "node" launcher that answers the install-folder question), and fixtures with a data directory
// whose npm registry no variable of the developer's environment chooses.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/config/settings_test_support.h"
#include "core/platform/search_path.h"
#include "core/process/env/child_run.h"
#include "core/process/env/env.h"
#include "core/rt/runtime.h"
#include "core/testing/temp_dir.h"

namespace qb::agents::install::testing {

inline std::string system_path() {
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "/usr/bin:/bin";
}

inline std::filesystem::path real_node() {
  auto node = platform::find_program("node", system_path());
  return node.value_or("node");
}

// Installs `script` as npm-cli.js of a "node" in dir/bin and returns a child environment whose
// search path finds that node first. The launcher reports its own path for "-p" and runs the
// real node otherwise, so the npm command is resolved exactly as for a real installation.
inline process::env::EnvMap install_fake_npm(const qb::testing::TempDir& dir,
                                             const std::string& script) {
  const auto bin = dir.dir("bin");
  dir.script("bin/node", "if [ \"$1\" = \"-p\" ]; then echo '" + (bin / "node").string() +
                             "'; exit 0; fi\nexec '" + real_node().string() + "' \"$@\"\n");
  dir.file("bin/node_modules/npm/bin/npm-cli.js", script);
  return {{"PATH", bin.string() + ":" + system_path()}};
}

// A fake "npm install <spec>": records its arguments in <cwd>/npm-calls.log, then installs a
// package the way npm lays it out (node_modules/<name>/package.json with the package spec's
// version, node_modules/<name>/cli.js, node_modules/.bin/<bin> linked to it). Specs naming "broken"
// fail with a message on standard error, "silent" fail without one, "no-shim" install nothing.
inline constexpr const char* kFakeNpmInstall = R"JS(
const fs = require('fs'), path = require('path');
const args = process.argv.slice(2);
fs.appendFileSync('npm-calls.log', JSON.stringify(args) + '\n');
const spec = args[1];
if (spec.includes('broken')) {
  process.stderr.write('  npm ERR! 404 Not Found: ' + spec + '  \n');
  process.exitCode = 1;
} else if (spec.includes('silent')) {
  process.exitCode = 1;
} else if (spec.includes('no-shim')) {
  console.log('up to date');
} else {
  const at = spec.lastIndexOf('@');
  const name = at > 0 ? spec.slice(0, at) : spec;
  const version = at > 0 ? spec.slice(at + 1) : '1.0.0';
  const bins = { '@quillbay/agent': 'qb-agent' };
  const bin = bins[name] || name.split('/').pop();
  const dir = path.join('node_modules', ...name.split('/'));
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name, version }));
  fs.writeFileSync(path.join(dir, 'cli.js'), '');
  fs.mkdirSync(path.join('node_modules', '.bin'), { recursive: true });
  const link = path.join('node_modules', '.bin', bin);
  fs.rmSync(link, { force: true });
  fs.symlinkSync(path.relative(path.dirname(link), path.join(dir, 'cli.js')), link);
  console.log('added 1 package');
}
)JS";

// A temporary data directory; the registry variables are unset.
class NpmDataDirTest : public config::testing::TempDataDirTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    env_.set("STARTKIT_NPM_REGISTRY", std::nullopt);
    env_.set("QUILLBAY_NPM_REGISTRY", std::nullopt);
  }
};

// The same with kFakeNpmInstall as npm (found through `npm_env_`) and a runtime.
class FakeNpmTest : public NpmDataDirTest {
 protected:
  qb::testing::TempDir npm_home_{"npm-home"};
  process::env::EnvMap npm_env_ = install_fake_npm(npm_home_, kFakeNpmInstall);
  rt::Runtime runtime_;
};

}  // namespace qb::agents::install::testing
