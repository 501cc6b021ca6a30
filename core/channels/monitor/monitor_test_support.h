#pragma once

// Channels started for a unit test, on a supervisor of the test's own that never ticks by
// itself: nothing is respawned or watched behind the test's back.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "core/channels/monitor/start_ingress.h"
#include "core/process/supervisor/supervisor.h"
#include "core/workspace/manager/manager.h"

namespace qb::channels::monitor {

struct TestChannels {
  process::supervisor::ProcessSupervisor supervisor;
  ChannelStartup channels;
};

inline TestChannels start_test_channels(const boost::asio::any_io_executor& ex) {
  process::supervisor::SupervisorOptions sup_options;
  sup_options.run_tick_task = false;
  auto supervisor = process::supervisor::ProcessSupervisor::create(
      ex, std::make_shared<process::ChildRegistry>(), sup_options);
  MonitorOptions options;
  options.supervisor = supervisor;
  return TestChannels{
      supervisor,
      start_ingress(ex, workspace::manager::WorkspaceManager::create(ex), std::move(options))};
}

}  // namespace qb::channels::monitor
