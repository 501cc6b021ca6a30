/*
 * Runs the dashboard as one coroutine beside two spawned socket tasks. run_loop sets up the
 * terminal, loads the preferences, starts the tasks and enters Loop::turns, which drains their
 * channels, draws, waits for input and passes events to handle_event. That function does the
 * immediate work and returns an action for anything that must be awaited. Such work runs through
 * guarded, raced against watch_quit, which keeps reading input. The two readers share the backlog,
 * and quit_ and error_ tell the caller how the watch ended.
 */
#include "tui/app/run_loop.h"

#include <poll.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/rt/channel.h"
#include "core/rt/task.h"
#include "tui/app/chat.h"
#include "tui/app/popup.h"
#include "tui/app/screen.h"
#include "tui/view/render_frame.h"

namespace qb::tui::app {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kWheelStep = 4;
constexpr std::int64_t kPageStep = 10;
// Replaces the longer kInputWait while the terminal reports pending input, so that this input is
// read again after 30 ms even if nothing more arrives.
constexpr std::chrono::milliseconds kEscWait{30};

bool is_ctrl_c(const term::KeyEvent& key) {
  return key.code == term::KeyCode::Char && key.mods.ctrl && (key.ch == U'c' || key.ch == U'C');
}

// Keys not listed here are swallowed, so typing does not reach the input line behind the popup.
// Enter is handed back as an action because activating an entry has to be awaited, which this
// plain function cannot do.
EventAction popup_key(App& app, const term::KeyEvent& key) {
  switch (key.code) {
    case term::KeyCode::Enter:
      return EventAction::PopupEnter;
    case term::KeyCode::Up:
      popup::move_up(app);
      break;
    case term::KeyCode::Down:
      popup::move_down(app);
      break;
    case term::KeyCode::Esc:
      popup::back(app);
      break;
    default:
      break;
  }
  return EventAction::None;
}

EventAction input_key(App& app, const term::KeyEvent& key, const CommandSender& commands) {
  // handle_key works on the line itself; what concerns the chat or the scroll position comes back
  // as an action. Positive steps scroll up, negative ones down.
  switch (view::input::handle_key(app.line, key)) {
    case view::input::KeyAction::Submit:
      return EventAction::Submit;
    case view::input::KeyAction::CancelOrClear:
      chat::cancel_or_clear(app, commands);
      break;
    case view::input::KeyAction::ScrollUp:
      app.scroll_by(kPageStep);
      break;
    case view::input::KeyAction::ScrollDown:
      app.scroll_by(-kPageStep);
      break;
    case view::input::KeyAction::None:
      break;
  }
  return EventAction::None;
}

// A descriptor watched for readability without taking it over.
asio::posix::stream_descriptor watcher(const asio::any_io_executor& ex, int fd) {
  asio::posix::stream_descriptor d(ex);
  if (fd >= 0) {
    // A stream_descriptor closes what it holds when destroyed, so it gets a duplicate and the
    // terminal's own descriptor stays open. A negative fd or a failed dup leaves the watcher
    // closed, which wait_ready checks for the resize side.
    const int copy = ::dup(fd);
    if (copy >= 0) d.assign(copy);
  }
  return d;
}

// Holds references to the terminal, the app and the API client, so all three must outlive it;
// run_loop has them in place before it creates the loop.
class Loop {
 public:
  Loop(term::Terminal& terminal, App& app, const client::ApiClient& api, CommandSender commands,
       const asio::any_io_executor& ex)
      : terminal_(terminal),
        app_(app),
        api_(api),
        commands_(std::move(commands)),
        input_(watcher(ex, terminal.input_fd())),
        resize_(watcher(ex, terminal.resize_fd())) {}

  // Waits up to `timeout` for input or a resize (none: without end); false on time-out.
  asio::awaitable<bool> wait_ready(std::optional<std::chrono::milliseconds> timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto input = input_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    // Without a resize descriptor only input and the timer race, so index 0 means input and index
    // 1 a time-out.
    if (!resize_.is_open()) {
      if (!timeout) {
        co_await std::move(input);
        co_return true;
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, *timeout);
      auto expiry = timer.async_wait(asio::use_awaitable);
      auto outcome = co_await (std::move(input) || std::move(expiry));
      co_return outcome.index() == 0;
    }
    auto resize = resize_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    if (!timeout) {
      co_await (std::move(input) || std::move(resize));
      co_return true;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, *timeout);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto outcome = co_await (std::move(input) || std::move(resize) || std::move(expiry));
    // The chained race yields one flat index: 0 for input, 1 for a resize, 2 for the timer.
    co_return outcome.index() != 2;
  }

  // Whether input or a resize is ready now.
  bool ready_now() const {
    pollfd fds[2] = {{terminal_.input_fd(), POLLIN, 0}, {terminal_.resize_fd(), POLLIN, 0}};
    // A count of 1 leaves out a missing resize descriptor. A failed poll returns -1 and counts as
    // not ready, just like 0.
    return ::poll(fds, terminal_.resize_fd() >= 0 ? 2 : 1, 0) > 0;
  }

  // Reads what is ready into the backlog.
  std::expected<void, term::IoError> read_events() {
    // The zero time-out keeps this call from blocking the thread that also runs the socket tasks.
    auto events = terminal_.poll_events(std::chrono::milliseconds{0});
    if (!events) return std::unexpected(std::move(events.error()));
    for (auto& e : *events) backlog_.push_back(std::move(e));
    return {};
  }

  // Runs `op` while still reading input: a double Ctrl+C quits (cancelling `op`), other events
  // wait in the backlog.
  asio::awaitable<void> guarded(asio::awaitable<void> op) {
    using namespace asio::experimental::awaitable_operators;
    auto watch = watch_quit();
    // When one side returns, the other is cancelled. The race's own result is dropped, so callers
    // must look at quit_ and error_ afterwards.
    co_await (std::move(op) || std::move(watch));
  }

  // Returns only on a quit or a read error, so otherwise it is the operation that ends the race.
  asio::awaitable<void> watch_quit() {
    while (true) {
      co_await wait_ready(std::nullopt);
      auto events = terminal_.poll_events(std::chrono::milliseconds{0});
      if (!events) {
        // Stored rather than returned, because guarded yields nothing; turns and run_loop pick it
        // up once the race is over.
        error_ = std::move(events.error());
        co_return;
      }
      for (auto& e : *events) {
        const auto* key = std::get_if<term::KeyEvent>(&e);
        // Ctrl+C is acted on at once, ahead of events already waiting, and is kept out of the
        // backlog so that handle_event does not count the same press again.
        if (key && is_ctrl_c(*key)) {
          if (app_.ctrl_c()) {
            quit_ = true;
            co_return;
          }
          continue;
        }
        backlog_.push_back(std::move(e));
      }
    }
  }

  void drain(rt::Receiver<client::ChatSocketEvent>& chat,
             rt::Receiver<client::RuntimeUpdate>& updates) {
    while (auto message = chat.try_recv()) {
      chat::handle_socket_event(app_, std::move(*message), &commands_);
    }
    while (auto update = updates.try_recv()) app_.apply_runtime_update(std::move(*update));
  }

  std::expected<void, term::IoError> draw() {
    const auto area = terminal_.area();
    // The frame is reused from turn to turn and replaced only when the terminal's size has
    // changed.
    if (frame_.width() != area.width || frame_.height() != area.height) {
      frame_ = term::Buffer(area.width, area.height);
    }
    const auto state = screen::frame_state(app_, Clock::now());
    const auto cursor = view::render::draw(frame_, state);
    return terminal_.draw(frame_, cursor);
  }

  // The turns, until a quit or an error.
  asio::awaitable<std::expected<void, term::IoError>> turns(
      rt::Receiver<client::ChatSocketEvent>& chat, rt::Receiver<client::RuntimeUpdate>& updates) {
    while (true) {
      // Applies the wheel notches of the previous batch as one step, before drawing, so this
      // turn's frame already shows them: three notches up make a single scroll of 12.
      app_.scroll_by(wheel_);
      wheel_ = 0;
      if (quit_) co_return std::expected<void, term::IoError>{};
      drain(chat, updates);
      app_.expire_quit();
      if (auto drawn = draw(); !drawn) co_return std::unexpected(std::move(drawn.error()));
      // Events left over from a full batch or a guarded operation are handled without waiting, but
      // only after the drain and the draw above.
      if (backlog_.empty()) {
        const auto wait = terminal_.input_pending() ? kEscWait : kInputWait;
        const bool ready = co_await wait_ready(wait);
        // Pending input is read even after a time-out, since the descriptor need not become
        // readable again for it.
        if (ready || terminal_.input_pending()) {
          if (auto read = read_events(); !read) co_return std::unexpected(std::move(read.error()));
        }
        // An idle turn ends here, so socket messages are picked up at least about every 100 ms
        // without any input.
        if (backlog_.empty()) continue;
      }
      std::size_t count = 0;
      // The limit lets a flood of input hold back drawing only for so long: of 300 waiting events,
      // 256 are handled, then a frame is drawn, then the other 44 follow.
      while (!backlog_.empty() && count < kBatchLimit && !quit_) {
        auto event = std::move(backlog_.front());
        backlog_.pop_front();
        ++count;
        switch (handle_event(app_, event, wheel_, commands_)) {
          case EventAction::Quit:
            quit_ = true;
            break;
          case EventAction::Submit: {
            auto enter = chat::on_enter(app_, api_, commands_, Clock::now());
            // This coroutine is suspended until the race ends, so drain and draw do not run
            // meanwhile.
            co_await guarded(std::move(enter));
            break;
          }
          case EventAction::PopupEnter: {
            auto activate = popup::activate(app_, api_, commands_);
            co_await guarded(std::move(activate));
            break;
          }
          case EventAction::None:
            break;
        }
        if (error_) co_return std::unexpected(std::move(*error_));
        // Tops up an emptied backlog within the same batch, so a continuing burst shares one frame
        // instead of drawing after every read.
        if (backlog_.empty() && count < kBatchLimit && !quit_ && ready_now()) {
          if (auto read = read_events(); !read) co_return std::unexpected(std::move(read.error()));
        }
      }
    }
  }

  bool quit_requested() const { return quit_; }
  // A mutable reference, so that run_loop can move the error out.
  std::optional<term::IoError>& error() { return error_; }

 private:
  term::Terminal& terminal_;
  App& app_;
  const client::ApiClient& api_;
  CommandSender commands_;
  asio::posix::stream_descriptor input_;
  asio::posix::stream_descriptor resize_;
  term::Buffer frame_;
  // Events read but not yet handled, in order of arrival.
  std::deque<term::Event> backlog_;
  std::int64_t wheel_ = 0;
  bool quit_ = false;
  std::optional<term::IoError> error_;
};

// Gives the terminal back on every way out of the loop, a cancelled loop included.
struct RestoreOnExit {
  RestoreOnExit() = default;
  // Not copyable, because a copy's destructor would restore the terminal a second time.
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;
  ~RestoreOnExit() { term::restore(); }
};

}  // namespace

EventAction handle_event(App& app, const term::Event& event, std::int64_t& wheel,
                         const CommandSender& commands, Clock::time_point now) {
  if (const auto* key = std::get_if<term::KeyEvent>(&event)) {
    if (is_ctrl_c(*key)) return app.ctrl_c(now) ? EventAction::Quit : EventAction::None;
    if (app.popup) return popup_key(app, *key);
    return input_key(app, *key, commands);
  }
  if (const auto* mouse = std::get_if<term::MouseEvent>(&event)) {
    // Only the wheel is held back by a popup; the paste branch below has no such check and still
    // fills the input line.
    if (app.popup) return EventAction::None;
    if (mouse->kind == term::MouseKind::WheelUp) wheel += kWheelStep;
    if (mouse->kind == term::MouseKind::WheelDown) wheel -= kWheelStep;
    return EventAction::None;
  }
  if (const auto* paste = std::get_if<term::PasteEvent>(&event)) {
    view::input::insert(app.line, paste->text);
  }
  return EventAction::None;
}

asio::awaitable<std::expected<void, term::IoError>> run_loop(LaunchContext context,
                                                             client::ApiClient api,
                                                             RunOptions options) {
  auto terminal = term::setup(options.fds);
  if (!terminal) co_return std::unexpected(std::move(terminal.error()));
  // Created only once setup has succeeded, so a failed setup returns without a restore. Being
  // declared before the tasks' guard, it is destroyed after it: the tasks are aborted first, then
  // the terminal is given back.
  RestoreOnExit restore;
  const auto ex = co_await asio::this_coro::executor;
  App app;
  // The queue exists before the chat task does, so commands sent earlier wait in it until the task
  // takes the receiver.
  auto [commands, command_rx] = rt::unbounded_channel<client::ChatCommand>();
  Loop loop(*terminal, app, api, commands, ex);

  auto preferences = app.load_preferences(api);
  // Guarded so that a double Ctrl+C works during loading too; other keys typed meanwhile are
  // handled in the first turn.
  co_await loop.guarded(std::move(preferences));
  app.apply_launch_context(context);

  auto [chat_tx, chat_rx] = rt::unbounded_channel<client::ChatSocketEvent>();
  auto chat_task =
      rt::spawn(ex, client::run_chat_socket(api, std::move(command_rx), std::move(chat_tx),
                                            app.subscribe_reconnect(), options.sockets));
  auto [update_tx, update_rx] = rt::unbounded_channel<client::RuntimeUpdate>();
  auto runtime_task =
      rt::spawn(ex, client::spawn_runtime_sockets(app.subscribe_reconnect(), api,
                                                  std::move(update_tx), options.sockets));
  // The tasks end with the loop, however it ends.
  struct AbortOnExit {
    rt::JoinHandle<void>& a;
    rt::JoinHandle<void>& b;
    // Runs on a normal return, an exception and a cancelled coroutine alike. The handles are
    // declared earlier, so they are still alive here.
    ~AbortOnExit() {
      a.abort();
      b.abort();
    }
  } abort_tasks{chat_task, runtime_task};

  std::expected<void, term::IoError> result;
  // Loading the preferences may already have ended in an error or a quit, in which case no turn is
  // run. A quit leaves the result at its default, which is success.
  if (loop.error()) {
    result = std::unexpected(std::move(*loop.error()));
  } else if (!loop.quit_requested()) {
    result = co_await loop.turns(chat_rx, update_rx);
  }
  chat_rx.close();
  update_rx.close();
  co_return result;
}

}  // namespace qb::tui::app
