// The panel page's files (sim/frontends/web/page/), embedded in the binary at build time by
// cmake/embed.cmake, so the simulator serves them without reading the file system.
#pragma once

#include <span>
#include <string_view>

namespace sim::web {

struct Asset {
  std::string_view path;  // as requested: "/index.html", "/panel.js", ...
  std::string_view body;
};

[[nodiscard]] std::span<const Asset> assets();

}  // namespace sim::web
