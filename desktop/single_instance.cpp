/*
 * Lets one running program per directory own a lock file and a Unix socket, through which a later
 * start asks it to come to the front. A start first calls acquire: the holder of the lock goes on
 * to listen, while one that gets no instance can call send_focus instead. The lock decides who
 * owns the directory, and the socket only carries the request, so a leftover socket file does no
 * harm. The accept loop gives each connection its own task, which calls on_focus when the message
 * fits.
 */
#include "desktop/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <thread>

#include "core/fs/private_dir.h"
#include "core/rt/task.h"
#include "core/rt/time.h"

namespace qb::desktop {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

constexpr std::string_view kLockName = "desktop.lock";
constexpr std::string_view kSocketName = "desktop.sock";
constexpr std::string_view kFocus = "focus";
constexpr auto kReadLimit = std::chrono::seconds(2);

// The read ends when 16 bytes have come or the sender closes its end, which send_focus does right
// after its 5 bytes. The resulting end-of-file error goes to ec and is ignored, as the count of
// bytes read is enough: "focus" and "focus now" both match, "foc" does not. A peer that sends too
// little and stays connected is dropped after kReadLimit.
asio::awaitable<void> serve_one(local::socket socket, std::function<void()> on_focus) {
  std::array<char, 16> buffer{};
  boost::system::error_code ec;
  auto read =
      asio::async_read(socket, asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  auto bounded = co_await rt::with_timeout(kReadLimit, std::move(read));
  if (!bounded) co_return;
  const std::string_view got(buffer.data(), *bounded);
  if (got.starts_with(kFocus)) on_focus();
}

}  // namespace

// Held by shared pointer, also by the accept loop, so the acceptor keeps its address when the
// SingleInstance is moved.
struct SingleInstance::Listening {
  explicit Listening(local::acceptor a) : acceptor(std::move(a)) {}
  local::acceptor acceptor;
  std::optional<rt::JoinHandle<void>> loop;
};

SingleInstance::SingleInstance(std::filesystem::path dir, platform::FileLock lock)
    : dir_(std::move(dir)), lock_(std::move(lock)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;

SingleInstance::~SingleInstance() = default;

asio::awaitable<void> SingleInstance::close() {
  // Taking the pointer out first makes a second close, or one without a listen, do nothing.
  auto listening = std::exchange(listening_, nullptr);
  if (!listening) co_return;
  boost::system::error_code ec;
  // Closing comes before the join: the pending accept then fails, and the loop leaves because the
  // acceptor is no longer open. The socket file is removed while lock_ is still held, so it cannot
  // be the file of a successor.
  listening->acceptor.close(ec);
  if (listening->loop) {
    listening->loop->abort();
    (void)co_await listening->loop->join();
  }
  std::error_code removed;
  std::filesystem::remove(socket_path(dir_), removed);
}

std::filesystem::path SingleInstance::socket_path(const std::filesystem::path& dir) {
  return dir / kSocketName;
}

std::expected<std::optional<SingleInstance>, std::string> SingleInstance::acquire(
    const std::filesystem::path& dir) {
  if (auto made = fs::create_private_dirs(dir); !made)
    return std::unexpected("failed to create " + dir.string() + ": " + made.error().message());
  auto lock = platform::try_lock_exclusive(dir / kLockName);
  if (!lock)
    return std::unexpected("failed to lock " + (dir / kLockName).string() + ": " +
                           lock.error().message());
  // An empty optional is not an error: it says that another holder has the lock.
  if (!lock->held()) return std::optional<SingleInstance>();
  return std::optional<SingleInstance>(SingleInstance(dir, std::move(*lock)));
}

std::expected<void, std::string> SingleInstance::listen(const asio::any_io_executor& ex,
                                                        std::function<void()> on_focus) {
  const auto path = socket_path(dir_);
  // Holding the lock, any socket file left there belongs to an ended run.
  std::error_code removed;
  // Binding fails when the path exists, so the old file has to go first; a missing one is no error
  // here.
  std::filesystem::remove(path, removed);
  boost::system::error_code ec;
  local::acceptor acceptor(ex);
  acceptor.open(local::endpoint(path.string()).protocol(), ec);
  if (!ec) acceptor.bind(local::endpoint(path.string()), ec);
  // The mode is set between bind and listen, while connections are still refused, so nobody
  // connects before it applies. Each step runs only if the ones before it succeeded, and ec keeps
  // the first error.
  if (!ec && ::chmod(path.c_str(), 0600) != 0)
    ec = boost::system::error_code(errno, boost::system::system_category());
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("failed to listen on " + path.string() + ": " + ec.message());
  listening_ = std::make_shared<Listening>(std::move(acceptor));
  // The lambda captures nothing and takes its state as parameters, which are kept in the
  // coroutine's frame. Captures would live in the lambda object, which is gone once listen returns
  // while the loop still runs.
  auto accept_loop = [](std::shared_ptr<Listening> listening,
                        std::function<void()> focus) -> asio::awaitable<void> {
    const auto loop_ex = co_await asio::this_coro::executor;
    for (;;) {
      boost::system::error_code accept_ec;
      auto socket = co_await listening->acceptor.async_accept(
          asio::redirect_error(asio::use_awaitable, accept_ec));
      if (accept_ec) {
        if (!listening->acceptor.is_open()) co_return;
        continue;
      }
      rt::spawn(loop_ex, serve_one(std::move(socket), focus));
    }
  };
  listening_->loop.emplace(rt::spawn(ex, accept_loop(listening_, std::move(on_focus))));
  return {};
}

std::expected<void, std::string> send_focus(const std::filesystem::path& dir,
                                            std::chrono::milliseconds limit) {
  const auto path = SingleInstance::socket_path(dir).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108 byte sun_path, 107 characters pass and 108
  // are refused.
  if (path.size() >= sizeof(address.sun_path))
    return std::unexpected("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last_error;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return std::unexpected(std::string("failed to open a socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      const ssize_t sent = ::send(fd, kFocus.data(), kFocus.size(), MSG_NOSIGNAL);
      // Saved before close, which may change errno.
      const int send_errno = errno;
      ::close(fd);
      if (sent == static_cast<ssize_t>(kFocus.size())) return {};
      return std::unexpected(std::string("failed to send focus: ") + std::strerror(send_errno));
    }
    last_error = std::strerror(errno);
    ::close(fd);
    // The running program binds its socket right after taking the lock; wait a moment for it.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected("failed to reach the running program at " + path + ": " + last_error);
    // The deadline is checked only after a failed attempt, so even a zero limit makes one try.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qb::desktop
