#pragma once

// One planned change of the configuration migration. The plan is built whole, backed up, and
// only then applied in order.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace qb::migration {

// The log target of every event of the migration.
inline constexpr std::string_view kLogTarget = "common::migration";

struct MigrationChange {
  // Replace the file at `path` by `contents`.
  struct Write {
    std::filesystem::path path;
    std::string contents;
    bool operator==(const Write&) const = default;
  };
  // Put the file `from` at `to`; when `to` exists already, `from` is deleted instead.
  struct Move {
    std::filesystem::path from;
    std::filesystem::path to;
    bool operator==(const Move&) const = default;
  };
  // Normalise settings.json at `path` once more inside a read-modify-write under its lock, so
  // that what another program writes between the plan and the change is kept.
  struct NormalizeSettings {
    std::filesystem::path path;
    bool operator==(const NormalizeSettings&) const = default;
  };

  std::variant<Write, Move, NormalizeSettings> change;

  // The file the change reads or replaces, which the backup copies: `path` or `from`.
  const std::filesystem::path& source() const {
    return std::visit(
        [](const auto& c) -> const std::filesystem::path& {
          if constexpr (requires { c.from; }) {
            return c.from;
          } else {
            return c.path;
          }
        },
        change);
  }
  bool operator==(const MigrationChange&) const = default;
};

}  // namespace qb::migration
