#pragma once

// The pseudo-terminal environment catalog (pty-env.json): the variables set for every program run
// in a pseudo-terminal and the colour themes ("light", "dark").

#include <map>
#include <string>
#include <tuple>

#include "core/json/record.h"

namespace qb::resources {

struct PtyTheme {
  std::string fg;         // foreground colour, RRGGBB without "#"
  std::string bg;         // background colour, same form
  std::string COLORFGBG;  // value of COLORFGBG: foreground index ";" background index
};

struct PtyEnvDef {
  std::map<std::string, std::string> env;
  std::map<std::string, PtyTheme> themes;
};

// The catalog, loaded once on first use; aborts when it does not read.
const PtyEnvDef& pty_env_def();

}  // namespace qb::resources

template <>
struct qb::json::Describe<qb::resources::PtyTheme> {
  using T = qb::resources::PtyTheme;
  static constexpr std::string_view name = "PtyTheme";
  static constexpr auto fields = std::tuple{
      field("fg", &T::fg),
      field("bg", &T::bg),
      field("COLORFGBG", &T::COLORFGBG),
  };
};

template <>
struct qb::json::Describe<qb::resources::PtyEnvDef> {
  using T = qb::resources::PtyEnvDef;
  static constexpr std::string_view name = "PtyEnvDef";
  static constexpr auto fields = std::tuple{
      field("env", &T::env),
      field("themes", &T::themes),
  };
};
