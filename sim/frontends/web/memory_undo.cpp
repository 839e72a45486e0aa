/*
 * Keeps one earlier image of the EEPROM and puts it back on request. An upload keeps the image it
 * replaces; an erase is recognised afterwards, when write_done finds that the image taken at
 * erase_may_start has changed and its records are all empty. Both fill the same slot, so the later
 * one wins, and a successful undo empties it.
 */
#include "memory_undo.hpp"

#include <algorithm>

#include "sim/records/codec.hpp"

namespace sim::web {

namespace {

bool all_empty(const std::vector<records::Row>& rows) {
  return std::all_of(rows.begin(), rows.end(),
                     [](const records::Row& r) { return r.kind == records::Kind::empty; });
}

bool same_record(const records::Row& a, const records::Row& b) {
  return a.kind == b.kind && a.x == b.x && a.y == b.y && a.c == b.c && a.clear == b.clear;
}

}  // namespace

void MemoryUndo::erase_may_start(const vboard::Eeprom& eeprom) {
  if (!before_erase_) before_erase_ = eeprom.contents();
}

void MemoryUndo::write_done(const vboard::Eeprom& eeprom) {
  if (!before_erase_ || eeprom.busy()) return;
  // An erase that leaves the image as it was has nothing to give back, so it does not displace an
  // older undo.
  if (eeprom.contents() == *before_erase_ || !all_empty(records::decode_image(eeprom.contents()))) return;
  kept_ = std::move(before_erase_);
  kept_what_ = "erase";
  // Moving from an optional leaves it engaged, so without the reset the next press would not take
  // a new image.
  before_erase_.reset();
}

vboard::Eeprom::Replaced MemoryUndo::upload(vboard::Eeprom& eeprom, const Image& image) {
  auto old = eeprom.contents();
  const auto replaced = eeprom.replace(image);
  // Only a refusal leaves the old contents in place; after NotSaved they are replaced as well, so
  // the undo is kept then too.
  if (replaced == vboard::Eeprom::Replaced::Refused) return replaced;
  kept_ = std::move(old);
  kept_what_ = "upload";
  return replaced;
}

std::optional<vboard::Eeprom::Replaced> MemoryUndo::undo(vboard::Eeprom& eeprom, std::string& what) {
  if (!kept_) return std::nullopt;
  const auto replaced = eeprom.replace(*kept_);
  if (replaced == vboard::Eeprom::Replaced::Refused) return replaced;
  what = kept_what_;
  kept_.reset();
  return replaced;
}

std::optional<std::string> MemoryUndo::what() const {
  return kept_ ? std::optional(kept_what_) : std::nullopt;
}

nlohmann::json upload_preview(const MemoryUndo::Image& now_image, const MemoryUndo::Image& next_image) {
  using nlohmann::json;
  const auto now = records::decode_image(now_image);
  const auto next = records::decode_image(next_image);
  json added = json::array(), replaced = json::array(), emptied = json::array(), foreign = json::array();
  int unchanged = 0;
  for (std::size_t i = 0; i < next.size() && i < now.size(); ++i) {
    const auto &a = now[i], &b = next[i];
    // A foreign record is also sorted by the branches below: one that was empty before is listed
    // in both foreign and added.
    if (b.kind == records::Kind::foreign) foreign.push_back(b.record);
    if (same_record(a, b))
      ++unchanged;
    else if (a.kind == records::Kind::empty && b.kind != records::Kind::empty)
      added.push_back(b.record);
    else if (b.kind == records::Kind::empty)
      emptied.push_back(b.record);
    else
      replaced.push_back(b.record);
  }
  return {{"added", added},
          {"replaced", replaced},
          {"emptied", emptied},
          {"foreign", foreign},
          {"unchanged", unchanged}};
}

}  // namespace sim::web
