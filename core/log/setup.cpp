#include "core/log/setup.h"

#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>

#include "core/fs/private_dir.h"
#include "core/log/file_writer.h"
#include "core/util/mutex.h"

namespace qb::log {
namespace {

// Time stamps in UTC, so that a line's date matches the date in its file's name.
constexpr const char* kPattern = "[%Y-%m-%dT%H:%M:%S.%fZ] [%^%l%$] %v";

// `eol` ends each console line; file lines get their line feed from the file writer.
std::unique_ptr<spdlog::formatter> make_formatter(std::string eol) {
  return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc,
                                                     std::move(eol));
}

// Formats on the logging thread and hands the line to the non-blocking writer. The colour
// markers of the pattern write nothing here, so the file never holds colour codes.
class QueuedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit QueuedFileSink(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    writer_->write(std::string(buf.data(), buf.size()));
  }
  void flush_() override {}

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
};

// The process-wide slot for the file writer. It is set once; at exit its destructor writes the
// queued lines and stops the writer thread.
struct WriterSlot {
  util::Mutex mutex;
  std::shared_ptr<NonBlockingWriter> writer GUARDED_BY(mutex);
  ~WriterSlot() {
    if (writer) writer->shutdown();
  }
};

WriterSlot& writer_slot() {
  static WriterSlot slot;
  return slot;
}

}  // namespace

Filter filter_from(const char* value) {
  if (value) {
    if (auto parsed = Filter::parse(value)) return *parsed;
  }
  return *Filter::parse(kDefaultDirectives);
}

bool console_colours(const char* no_color, bool stdout_is_terminal) {
  return stdout_is_terminal && (no_color == nullptr || *no_color == '\0');
}

void init_logging(const std::filesystem::path& dir) {
  Filter filter = filter_from(std::getenv(kFilterEnvVar));

  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
      console_colours(std::getenv("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1)
          ? spdlog::color_mode::always
          : spdlog::color_mode::never);
  console->set_formatter(make_formatter("\n"));
  sinks.push_back(console);

  // The log folder lies in the data folder: made private like every folder there.
  if (fs::create_private_dirs(dir)) {
    auto writer = std::make_shared<NonBlockingWriter>(
        std::make_unique<DailyFile>(dir, std::string(kLogFilePrefix)));
    bool kept = false;
    {
      auto& slot = writer_slot();
      util::MutexLock lock(slot.mutex);
      if (!slot.writer) {
        slot.writer = writer;
        kept = true;
      }
    }
    if (kept) {
      auto file = std::make_shared<QueuedFileSink>(writer);
      file->set_formatter(make_formatter(std::string()));
      sinks.push_back(file);
    } else {
      writer->shutdown();
    }
  }
  install(std::move(filter), std::move(sinks));
}

void flush_log_file() {
  std::shared_ptr<NonBlockingWriter> writer;
  {
    auto& slot = writer_slot();
    util::MutexLock lock(slot.mutex);
    writer = slot.writer;
  }
  if (writer) writer->flush();
}

}  // namespace qb::log
