/*
 * Builds the panel's replies from the live instrument: JSON for the state, the samples and the
 * catalogue, and raw bytes for the picture. state_json reads the board itself for pins, clock and
 * records, and takes the rest from the PanelState its caller filled in. Nothing here locks, and
 * the values are read one after another, so the machine must not run during a call. ScreenText
 * alone keeps something between calls, its last reading of the LCD, tagged with the panel's
 * generation.
 */
#include "state.hpp"

#include "sim/catalogue.hpp"
#include "sim/records/table.hpp"
#include "sim/screen.hpp"

namespace sim::web {

using nlohmann::json;

namespace {

// Clients tell the channels apart by position alone, and a posted sample's counts use the same
// order, green first, so reordering this breaks both directions.
json counts_json(const Counts& c) {
  return json::array({c.green, c.red, c.blue, c.clear});
}

}  // namespace

json sample_json(const Sample& s) {
  return {{"label", s.label}, {"counts", counts_json(s.counts)}, {"swatch", swatch(s.counts)}};
}

// Lines and summary come from one Screen, so they always describe the same picture. The generation
// is stored last: if reading throws, the old tag stays and the next call reads again.
void ScreenText::read(const vboard::Panel& panel) {
  if (panel.generation() == generation_) return;
  const Screen s(panel);
  lines_.clear();
  for (int l = 0; l < Screen::kLines; ++l) lines_.push_back(s.line(l));
  shown_ = sim::shown(s);
  generation_ = panel.generation();
}

// The reference is to the cached lines, which a later call rewrites once the picture has changed.
const std::vector<std::string>& ScreenText::lines(const vboard::Panel& panel) {
  read(panel);
  return lines_;
}

const Shown& ScreenText::shown(const vboard::Panel& panel) {
  read(panel);
  return shown_;
}

std::string state_json(Machine& machine, const PanelState& panel, std::uint64_t since) {
  auto& board = machine.board();
  const vboard::PinEvents& pins = board.pin_events();
  json events = json::array();
  const auto& list = pins.events();
  // Sequence numbers show a gap when the oldest kept event is not the one right after `since`.
  // With since = 10, an oldest of 11 follows on, while 12 means that 11 was dropped. An empty list
  // reports no loss.
  const bool lost = since != 0 && !list.empty() && list.front().seq > since + 1;
  if (since != 0)
    for (const auto& e : list) {
      if (e.seq <= since) continue;
      json j{{"seq", e.seq}, {"t_ms", vboard::to_ms(e.when)}};
      switch (e.kind) {
        case vboard::PinEvent::Kind::Led:
          j.update({{"kind", "led"}, {"led", e.index}, {"on", e.on}});
          break;
        case vboard::PinEvent::Kind::BeepStart:
          j.update({{"kind", "beep"}, {"beep", e.index}, {"hz", e.hz}});
          break;
        case vboard::PinEvent::Kind::BeepEnd:
          j.update({{"kind", "beep_end"}, {"beep", e.index}});
          break;
      }
      events.push_back(std::move(j));
    }
  // The records as colorimeter-records reads them; c is record 0's clear count, else a colour's
  // relative count. Empty and foreign records have no values.
  json table = json::array();
  // Records hold these values as whole hundredths, so 31 goes out as 0.31; an absent value becomes
  // null rather than 0.
  const auto hundredths = [](const std::optional<std::int32_t>& v) { return v ? json(*v / 100.0) : json(); };
  for (const auto& r : records::decode_image(board.eeprom.contents())) {
    table.push_back({{"record", r.record},
                     {"kind", std::string(records::kind_name(r.kind))},
                     {"x", hundredths(r.x)},
                     {"y", hundredths(r.y)},
                     {"c", r.clear ? json(*r.clear) : hundredths(r.c)}});
  }
  json leds = json::array();
  for (int n = 0; n < vboard::PinEvents::kLeds; ++n) leds.push_back(pins.led(n));
  json buttons = json::array();
  // Holders and waiting presses go out as counts, so no page learns another's client id.
  for (int n = 0; n < ButtonHolds::kButtons; ++n) {
    const auto& b = panel.holds.button(n);
    buttons.push_back({{"down", b.down},
                       {"holders", b.holders.size()},
                       {"waiting", b.waiting.size()},
                       {"since_ms", vboard::to_ms(b.down_at)}});
  }
  // What the firmware's screen says of itself: a halt on a bus error, the selected record.
  const Shown& shows = panel.shown;
  // This is the firmware's own halt, read off its screen; "fault" in the document comes from the
  // panel's state instead.
  const json halted = shows.page == Page::BusError ? json(kBusErrorTitle) : json(nullptr);
  const json selected = shows.record ? json(*shows.record) : json(nullptr);
  // Keys without a value stay in the document as null, so a page finds the same set each time.
  // dump() throws on a string that is not valid UTF-8, which binds every text put in here.
  return json{{"version", panel.version},
              {"run", panel.run},
              {"seq", pins.seq()},
              {"now_ms", vboard::to_ms(board.now())},
              {"powered_ms", vboard::to_ms(board.now() - panel.powered_at)},
              {"build", machine.runs_image() ? "LPC1768 image" : "host build"},
              {"fault", panel.fault ? json(*panel.fault) : json()},
              {"halted", halted},
              {"selected", selected},
              {"events", std::move(events)},
              {"events_lost", lost},
              {"leds", std::move(leds)},
              {"beeping", pins.beeping()},
              {"beeps", pins.beep_count()},
              {"buttons", std::move(buttons)},
              {"frame",
               {{"generation", panel.frame.generation},
                {"wall_ms", panel.frame.wall_ms},
                {"showing", panel.frame.showing}}},
              {"sample", sample_json(panel.sample)},
              {"sensor_plugged", !board.sensor.faults.absent},
              {"eeprom_plugged", !board.eeprom.faults.absent},
              {"eeprom_cycles", panel.eeprom_cycles},
              {"undo", panel.undo ? json(*panel.undo) : json()},
              {"problems", board.problems.list()},
              {"records", std::move(table)}}
      .dump();
}

// The body has its full size even when the panel shows nothing: at 320 x 240 that is 153600 bytes.
std::string frame_bytes(const vboard::Panel& panel) {
  constexpr unsigned kW = vboard::Panel::kWidth, kH = vboard::Panel::kHeight;
  std::string body(std::size_t{kW} * kH * 2, '\0');
  if (panel.showing())
    for (unsigned y = 0; y < kH; ++y)
      for (unsigned x = 0; x < kW; ++x) {
        const std::uint16_t p = panel.pixel(x, y);
        // Two bytes a pixel, row after row: at width 320, x = 1, y = 2 lands at 2 * (2 * 320 + 1)
        // = 1282.
        const std::size_t i = 2 * (std::size_t{y} * kW + x);
        // Low byte first whatever the host's byte order: 0xF800 goes out as 00 F8.
        body[i] = static_cast<char>(p & 0xFF);
        body[i + 1] = static_cast<char>(p >> 8);
      }
  return body;
}

json catalogue_json() {
  json list = json::array();
  for (const auto& e : catalogue()) {
    std::string why;
    // Either a sample comes back and "refused" is null, or none does and "swatch" is null. `why`
    // is declared inside the loop so that one entry's reason cannot show up under the next.
    const auto s = sample_named(e.name, why);
    list.push_back({{"name", e.name},
                    {"x", e.x},
                    {"y", e.y},
                    {"Y", e.Y},
                    {"swatch", s ? json(swatch(s->counts)) : json()},
                    {"refused", s ? json() : json(why)}});
  }
  return list;
}

}  // namespace sim::web
