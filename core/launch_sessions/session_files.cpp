/*
 * Supplies the session readers with file text, file lists, times and hashes. File content passes
 * through a descriptor wrapper that accepts regular files only, is gathered in chunks and is
 * checked for UTF-8 once complete. The folder walk recurses with a shared set of device and inode
 * pairs, which holds just the folders between the start and the current one. Date texts are
 * validated field by field before day arithmetic turns them into seconds. No state survives a
 * call, and failures come back as none, an empty string or an error code.
 */
#include "core/launch_sessions/session_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "core/config/paths.h"
#include "core/json/parse.h"
#include "core/text/unicode.h"

namespace qb::launch_sessions {

namespace {

// A regular file opened for reading; never blocks on a FIFO or device that carries a session
// file's name.
class ReadFile {
 public:
  explicit ReadFile(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) {
    struct stat st {};
    // The type is checked on the open descriptor, not on the path, so it describes the very file
    // that will be read.
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) close();
  }
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile() { close(); }

  bool ok() const { return fd_ >= 0; }
  // Bytes read into `buffer`, 0 at the end, -1 on an error.
  ssize_t read(char* buffer, std::size_t size) {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, size);
      // A read interrupted by a signal is repeated; otherwise it would look like a failed file.
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  void close() {
    // Resetting to -1 makes a second call harmless: the constructor may already have closed the
    // descriptor when the destructor runs. Copying is deleted so that the descriptor has one
    // owner.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

constexpr std::size_t kReadBuffer = 8192;

using DirKey = std::pair<dev_t, ino_t>;

void walk(const std::filesystem::path& dir,
          const std::function<void(const std::filesystem::path&)>& visit,
          std::set<DirKey>& on_the_way, std::error_code& listing_error) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // Set right after opening, so an error met later while stepping through the entries ends the
  // loop but is not reported.
  listing_error = ec;
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    struct stat st {};
    // stat follows links, so a link to a folder is treated as that folder.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const DirKey key{st.st_dev, st.st_ino};
      // Device and inode identify a folder whatever path led to it, so a link back to a parent is
      // caught here and the recursion ends.
      if (!on_the_way.insert(key).second) continue;
      // A subfolder that cannot be listed is skipped; its error must not replace that of the
      // starting folder.
      std::error_code ignored;
      walk(path, visit, on_the_way, ignored);
      // Removed on the way back up, so the set blocks cycles only: a folder reached through two
      // sibling links is walked twice and its files are visited twice.
      on_the_way.erase(key);
      continue;
    }
    // Entries whose stat failed also get here, so a dangling link named "*.jsonl" is still passed
    // to `visit`.
    if (has_extension(path, "jsonl")) visit(path);
  }
}

bool parse_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  // Checks the length itself, so callers can use it before they know how long the text is.
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy
  // 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(int year, int month) {
  static constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // `month` must be 1 to 12, since it indexes the table; rfc3339_secs checks the range first.
  return month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
}

}  // namespace

std::optional<std::filesystem::path> agents_home() {
  std::filesystem::path home = config::home_dir();
  if (home.empty() || !home.is_absolute()) return std::nullopt;
  return home;
}

std::optional<std::string> read_first_line(const std::filesystem::path& file) {
  ReadFile in(file);
  if (!in.ok()) return std::nullopt;
  std::string line;
  std::array<char, kReadBuffer> buffer{};
  for (;;) {
    const ssize_t n = in.read(buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    const auto lf = chunk.find('\n');
    if (lf != std::string_view::npos) {
      // The line feed is kept, so a caller sees it at the end of the line. An empty file gives an
      // empty string, not none.
      line.append(chunk.substr(0, lf + 1));
      break;
    }
    line.append(chunk);
  }
  // Checked on the whole line, because a multi-byte character can be split between two chunks.
  if (!text::is_valid_utf8(line)) return std::nullopt;
  return line;
}

std::optional<std::string> read_text_file(const std::filesystem::path& file) {
  ReadFile in(file);
  if (!in.ok()) return std::nullopt;
  std::string text;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = in.read(buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<json::Json> parse_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string_view> string_member(const json::Json& value, std::string_view key) {
  const json::Json* member = json::find_member(value, key);
  if (!member || !member->is_string()) return std::nullopt;
  // The view points into `value` and is valid only as long as that member is.
  return member->get_ref<const std::string&>();
}

bool has_extension(const std::filesystem::path& file, std::string_view extension) {
  const std::string name = file.filename().native();
  const auto dot = name.rfind('.');
  // ".jsonl" has its only dot at 0 and so has no extension, while "a.b.jsonl" has "jsonl".
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  return ext == extension && text::is_valid_utf8(ext);
}

std::optional<std::string> utf8_stem(const std::filesystem::path& file) {
  std::string stem = file.stem().native();
  if (!text::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

std::error_code walk_jsonl_files(const std::filesystem::path& dir,
                                 const std::function<void(const std::filesystem::path&)>& visit) {
  std::set<DirKey> on_the_way;
  struct stat st {};
  // The starting folder is entered first, so a link below it that leads back to it is not
  // followed.
  if (::stat(dir.c_str(), &st) == 0) on_the_way.insert({st.st_dev, st.st_ino});
  std::error_code error;
  walk(dir, visit, on_the_way, error);
  return error;
}

std::optional<std::uint64_t> rfc3339_secs(std::string_view text) {
  // YYYY-MM-DD(T|t| )hh:mm:ss[.fraction](Z|z|(+|-)hh:mm)
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order matters: the size test stands before the first direct index, and 19 characters cover
  // every position up to the seconds.
  if (!parse_digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !parse_digits(text, 5, 2, month) || text[7] != '-' || !parse_digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !parse_digits(text, 11, 2, hour) ||
      text[13] != ':' || !parse_digits(text, 14, 2, minute) || text[16] != ':' ||
      !parse_digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // A dot needs at least one digit after it; the digits themselves are skipped and do not round
    // the result.
    if (pos == start) return std::nullopt;
  }
  // A time without a zone is refused, as its instant would be unknown.
  if (pos >= text.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh = 0, om = 0;
    // The digit check proves only that pos + 3 characters exist, so the bound is tested again
    // before the colon is read.
    if (!parse_digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !parse_digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Subtracted below to reach UTC: "+02:00" is 7200, so 1970-01-01T02:00:00+02:00 gives 0 and an
    // hour earlier gives none.
    offset = (text[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole value invalid.
  if (pos != text.size()) return std::nullopt;
  // A leap second counts as the last second of its minute.
  const std::int64_t secs =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + std::min(second, 59) - offset;
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

std::optional<std::uint64_t> rfc3339_member(const json::Json& value, std::string_view key) {
  const auto text = string_member(value, key);
  return text ? rfc3339_secs(*text) : std::nullopt;
}

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // A failed digest gives an empty string, so callers cannot count on 64 digits.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High four bits first: the byte 0xAF becomes "af".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace qb::launch_sessions
