#pragma once

// One running program per data folder. The first start holds an exclusive lock on
// "desktop.lock" in the data folder for its whole run and listens on the unix socket
// "desktop.sock" beside it (mode 0600). A later start finds the lock taken, sends "focus" on the
// socket so that the running program shows its window, and ends without touching anything else.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/platform/files.h"

namespace qb::desktop {

class SingleInstance {
 public:
  // The lock of `dir` (made private when missing); none when another program holds it.
  static std::expected<std::optional<SingleInstance>, std::string> acquire(
      const std::filesystem::path& dir);

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  ~SingleInstance();

  // Listens on the socket on `ex`: every connection that sends "focus" calls `on_focus` (on the
  // runtime thread). The socket goes with this object.
  std::expected<void, std::string> listen(const boost::asio::any_io_executor& ex,
                                          std::function<void()> on_focus);

  // Stops listening and removes the socket; run on the runtime before it stops. The lock stays
  // until this object goes.
  boost::asio::awaitable<void> close();

  static std::filesystem::path socket_path(const std::filesystem::path& dir);

 private:
  struct Listening;
  SingleInstance(std::filesystem::path dir, platform::FileLock lock);

  std::filesystem::path dir_;
  platform::FileLock lock_;
  std::shared_ptr<Listening> listening_;
};

// Sends "focus" to the program that holds the lock of `dir`, trying to connect for at most
// `limit` (the running program may not listen yet).
std::expected<void, std::string> send_focus(const std::filesystem::path& dir,
                                            std::chrono::milliseconds limit);

}  // namespace qb::desktop
