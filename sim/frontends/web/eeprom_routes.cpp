// The panel's reference-memory routes: the image's download, its upload, an upload's preview
// and the undo of the last upload or erase.
#include <cstdio>
#include <ctime>

#include "memory_undo.hpp"
#include "reply.hpp"
#include "server.hpp"

namespace sim::web {

namespace {

// The download's name, with the local date and time: eeprom-2026-12-22-1030.bin.
std::string image_file_name() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[40];
  std::strftime(name, sizeof name, "eeprom-%Y-%m-%d-%H%M%S.bin", &local);
  return name;
}

// A new image is taken only whole, of the device's exact size; false with the reply made.
bool whole_image(const Request& req, Response& res) {
  if (req.body.size() == Guard::kImageSize) return true;
  reply_error(res, 400,
              "refused: an EEPROM image is exactly " + std::to_string(Guard::kImageSize) +
                  " bytes, this one has " + std::to_string(req.body.size()) + "; the records are unchanged");
  return false;
}

// The image's name for a preview: FNV-1a over its bytes, in hex. A load that names the preview it
// was confirmed on is refused when the records have changed since.
std::string image_basis(const MemoryUndo::Image& image) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (const std::uint8_t b : image) h = (h ^ b) * 0x100000001b3u;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

}  // namespace

void PanelServer::get_eeprom(const Request&, Response& res) {
  std::lock_guard lock(mutex_);
  const auto& mem = machine_.board().eeprom.contents();
  res.set_content(std::string(mem.begin(), mem.end()), "application/octet-stream");
  res.set_header("Content-Disposition", "attachment; filename=\"" + image_file_name() + "\"");
}

// A new image replaces the old one only whole, and not while the device is in a write cycle
// (whose page would land on the new contents). The old one is kept for one undo.
void PanelServer::put_eeprom(const Request& req, Response& res) {
  std::lock_guard lock(mutex_);
  if (!whole_image(req, res)) return;
  const MemoryUndo::Image next(req.body.begin(), req.body.end());
  const auto& now = machine_.board().eeprom.contents();
  if (req.has_header("X-Preview-Basis") && req.get_header_value("X-Preview-Basis") != image_basis(now)) {
    // Confirmed on a preview of records that another has changed since: the new preview instead.
    res.status = 409;
    res.set_content(nlohmann::json{{"error",
                                    "the records changed since the preview; the records are unchanged: "
                                    "look at the new preview before loading"},
                                   {"preview", upload_preview(now, next)},
                                   {"basis", image_basis(now)}}
                        .dump(),
                    "application/json");
    return;
  }
  const auto replaced = memory_.upload(machine_.board().eeprom, next);
  if (replaced == vboard::Eeprom::Replaced::Refused)
    return reply_error(res, 409, "the EEPROM is in a write cycle; try again");
  changed();
  if (replaced == vboard::Eeprom::Replaced::NotSaved)
    return reply_error(res, 500, "the records were replaced, but the image file could not be written");
  reply_json(res, {{"undo", "upload"}});
}

// What an upload would do, record by record, before it is made.
void PanelServer::post_eeprom_preview(const Request& req, Response& res) {
  if (!whole_image(req, res)) return;
  MemoryUndo::Image now;
  {
    std::lock_guard lock(mutex_);
    now = machine_.board().eeprom.contents();
  }
  nlohmann::json preview = upload_preview(now, MemoryUndo::Image(req.body.begin(), req.body.end()));
  preview["basis"] = image_basis(now);
  reply_json(res, preview);
}

void PanelServer::post_eeprom_undo(const Request& req, Response& res) {
  if (!json_body(req, res)) return;
  std::lock_guard lock(mutex_);
  std::string what;
  const auto replaced = memory_.undo(machine_.board().eeprom, what);
  if (!replaced) return reply_error(res, 409, "there is nothing to undo");
  if (*replaced == vboard::Eeprom::Replaced::Refused)
    return reply_error(res, 409, "the EEPROM is in a write cycle; try again");
  changed();
  if (*replaced == vboard::Eeprom::Replaced::NotSaved)
    return reply_error(res, 500, "the records were put back, but the image file could not be written");
  reply_json(res, {{"undone", what}});
}

}  // namespace sim::web
