// The readers of a port's listeners and of the clean-up record: netstat's table (another
// program's output), a /proc/net/tcp table and the record file as a crashed run or a user may
// have left it. Every listener found is on the asked port, sorted and distinct; a record that
// reads gives back ports whose encoding reads to the same set.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "core/previews/kill.h"
#include "core/previews/registrations.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace qb;

template <class T>
bool sorted_distinct(const std::vector<T>& values) {
  return std::adjacent_find(values.begin(), values.end(), std::greater_equal<T>()) == values.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  if (size < 2) return 0;
  const std::uint16_t port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view text = fuzz::as_text(data + 2, size - 2);

  fuzz::check(sorted_distinct(previews::kill::parse_netstat_listeners(text, port)),
              "netstat listeners sorted and distinct");
  fuzz::check(sorted_distinct(previews::kill::parse_proc_net_listeners(text, port)),
              "socket inodes sorted and distinct");

  const auto record = fuzz::scratch_dir() / "preview-cleanup-ports.json";
  fuzz::write_file(record, text);
  const auto ports = previews::registrations::read_cleanup_ports(record);
  if (ports) {
    fuzz::write_file(record, previews::registrations::encode_ports(*ports));
    const auto again = previews::registrations::read_cleanup_ports(record);
    fuzz::check(again.has_value(), "an encoded record reads");
    fuzz::check(std::set<std::uint16_t>(ports->begin(), ports->end()) ==
                    std::set<std::uint16_t>(again->begin(), again->end()),
                "an encoded record keeps its ports");
  }
  return 0;
}
