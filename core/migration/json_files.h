#pragma once

// The files named *.json of one folder listing, as the migration reads the profiles folder.

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

namespace qb::migration {

// The path of a listed entry when the extension of its file name is exactly "json": the text
// after the last "." of the name, where a name that begins with "." and has no other "." has
// none (".json" is no match, "a.JSON" and "a.json.bak" neither). Whether the entry is a file or
// a folder is not looked at.
std::optional<std::filesystem::path> json_entry_path(const std::filesystem::directory_entry& entry);

// The lazy sequence of json_files: a single-pass range over one folder listing.
class JsonFiles {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::filesystem::path;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::filesystem::path*;
    using reference = const std::filesystem::path&;

    iterator() = default;
    reference operator*() const { return *current_; }
    pointer operator->() const { return &*current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const iterator& a, const iterator& b) {
      return a.listing_ == b.listing_;
    }

   private:
    friend class JsonFiles;
    explicit iterator(std::filesystem::directory_iterator listing) : listing_(std::move(listing)) {
      settle();
    }
    void advance();
    // Moves to the first entry from here on that json_entry_path keeps.
    void settle();

    std::filesystem::directory_iterator listing_;
    std::optional<std::filesystem::path> current_;
  };

  explicit JsonFiles(std::filesystem::directory_iterator listing) : listing_(std::move(listing)) {}

  // Starts the walk; call once.
  iterator begin() { return iterator(std::move(listing_)); }
  iterator end() const { return {}; }

 private:
  std::filesystem::directory_iterator listing_;
};

// The paths that json_entry_path keeps from a folder listing, lazily and in listing order. It
// consumes the listing. An entry that the listing cannot read is skipped; on this platform the
// listing ends there.
//
//   for (const std::filesystem::path& path : json_files(std::filesystem::directory_iterator(dir)))
JsonFiles json_files(std::filesystem::directory_iterator listing);

}  // namespace qb::migration
