#pragma once

// A fake upstream on core/testing's HTTP server, the streamed answer of one of its paths handed to
// an operation under test, and the records a recorded request leaves.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/http/client.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "core/testing/http_server.h"
#include "server/web_server/bridge_recording.h"

namespace qb::server::bridge::upstream {

class FakeUpstream : public ::testing::Test {
 protected:
  // The answer to a POST of `path`, body unread, given to `use`; what `use` returns.
  template <class Use>
  auto answer_of(const std::string& path, Use use) {
    return runtime_.block_on([&]() -> decltype(use(std::declval<http::ResponseStream>())) {
      http::Request request{.method = http::Method::Post, .url = server_.url(path), .body = "{}"};
      auto opened = co_await client_.open(std::move(request));
      if (!opened) throw std::runtime_error(opened.error().chained());
      co_return co_await use(std::move(*opened));
    }());
  }

  // A recorded request; its start record is taken.
  std::optional<web_server::BridgeRecordContext> start_recording() {
    auto context =
        web_server::BridgeRecorder::record_original_request(recorder_, "req-1", {}, "{}");
    EXPECT_TRUE(context && next_record());
    return context;
  }

  // The next record of the recorded request; null when none comes within five seconds.
  std::shared_ptr<const web_server::BridgeRecord> next_record() {
    auto record =
        runtime_.block_on(rt::with_timeout(std::chrono::seconds(5), subscription_.recv()));
    return record && *record ? **record : nullptr;
  }

  rt::Runtime runtime_;
  qb::testing::HttpServer server_{runtime_};
  http::Client client_{http::Options{.redirects = {.max = 0}}};
  std::shared_ptr<web_server::BridgeRecorder> recorder_ =
      std::make_shared<web_server::BridgeRecorder>();
  web_server::BridgeRecorderSubscription subscription_ = recorder_->subscribe();
};

}  // namespace qb::server::bridge::upstream
