#pragma once

// For the tests of the app: an App with a chat command queue, a runtime to run its awaited
// handlers on, and a client of a local address where no server listens.

#include <memory>
#include <utility>

#include "core/rt/channel.h"
#include "core/rt/runtime.h"
#include "tui/app/app.h"

namespace qb::tui::app {

struct AppFixture {
  App app;
  rt::Runtime runtime;
  client::ApiClient api{
      std::make_shared<client::ConnectionState>("http://127.0.0.1:9/qb", "t", std::nullopt)};
  std::pair<CommandSender, rt::Receiver<client::ChatCommand>> queue =
      rt::unbounded_channel<client::ChatCommand>();
};

}  // namespace qb::tui::app
