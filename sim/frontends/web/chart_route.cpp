/*
 * Registers two GET routes that take what they need from the machine under the shared mutex and
 * send their reply after letting go of it. The handlers keep references to the mutex and the
 * machine, so both must outlive the router's use of them.
 */
#include "chart_route.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "reply.hpp"
#include "sim/records/chart.hpp"
#include "sim/records/check.hpp"
#include "sim/records/codec.hpp"

namespace sim::web {

void add_chart_routes(Router& http, std::mutex& mutex, Machine& machine) {
  machine.start_log();
  http.get("/api/chart", [&mutex, &machine](const Request& req, Response& res) {
    const std::string zoom = req.has_param("zoom") ? req.get_param_value("zoom") : "1";
    // Compared as text, so "01" or an empty value gets a 400 as well, before the lock is taken.
    if (zoom != "0" && zoom != "1") return reply_error(res, 400, "zoom is 0 or 1");
    records::ChartOptions options;
    options.zoom = zoom == "1";
    // Copied under the lock; the check and the drawing need not hold up the instrument.
    records::Image image;
    std::vector<records::Mark> rows;
    std::uint64_t written = 0;
    {
      std::lock_guard lock(mutex);
      const MeasurementLog& log = machine.start_log();
      // The image, the rows and the count are read under one lock, so they describe the same
      // moment.
      image = machine.board().eeprom.contents();
      rows.assign(log.rows().begin(), log.rows().end());
      written = log.written();
    }
    nlohmann::json body = records::chart_json(records::check(image), rows, options);
    body["rows"] = written;
    reply_json(res, body);
  });
  http.get("/api/measurements.csv", [&mutex, &machine](const Request&, Response& res) {
    std::string csv;
    {
      std::lock_guard lock(mutex);
      csv = machine.start_log().csv();
    }
    res.set_content(csv, "text/csv; charset=utf-8");
    res.set_header("Content-Disposition", "attachment; filename=\"measurements.csv\"");
    res.set_header("Cache-Control", "no-store");
  });
}

}  // namespace sim::web
