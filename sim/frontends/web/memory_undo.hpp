// The reference memory's image that the last upload or erase replaced, kept for one undo, and
// what an upload would change before it is made. An erase (button 4 held) is told from the
// firmware's other writes by its outcome: once its write cycles are done every record is empty
// and the image differs from the one taken when the button went down.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vboard/eeprom.hpp"

namespace sim::web {

class MemoryUndo {
 public:
  using Image = std::vector<std::uint8_t>;

  // Button 4 went down: the image as it is, should the hold erase it.
  void erase_may_start(const vboard::Eeprom& eeprom);
  // A write cycle completed: an erase that emptied every record keeps what it emptied.
  void write_done(const vboard::Eeprom& eeprom);
  // Replaces the whole image by `image`, keeping the old one for the undo unless refused.
  [[nodiscard]] vboard::Eeprom::Replaced upload(vboard::Eeprom& eeprom, const Image& image);
  // Puts back the kept image, nullopt when there is none; once it is put back, `what` says what
  // it undid and nothing is kept.
  [[nodiscard]] std::optional<vboard::Eeprom::Replaced> undo(vboard::Eeprom& eeprom, std::string& what);
  // "upload" or "erase", nullopt when there is nothing to undo.
  [[nodiscard]] std::optional<std::string> what() const;

 private:
  std::optional<Image> kept_;
  std::string kept_what_;
  std::optional<Image> before_erase_;  // taken when button 4 goes down
};

// What replacing the image `now` by `next` would do, record by record:
// {"added", "replaced", "emptied", "foreign": [record numbers], "unchanged": count}.
[[nodiscard]] nlohmann::json upload_preview(const MemoryUndo::Image& now, const MemoryUndo::Image& next);

}  // namespace sim::web
