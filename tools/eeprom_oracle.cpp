#include "eeprom_oracle.hpp"

#include <algorithm>
#include <cmath>

#include "app/records.hpp"
#include "vboard/eeprom.hpp"

namespace eeprom_oracle {

namespace {

constexpr std::size_t kRecordBytes = kRecordSize;
constexpr std::size_t kPage = vboard::Eeprom::kPage;
constexpr std::uint8_t kWriteAddress = vboard::Eeprom::kAddress << 1;

// Where the part stores byte `i` of `w` in an image of `size` bytes.
std::size_t where(std::size_t size, const Write& w, std::size_t i) {
  const std::size_t start = w.address % size;
  return start - start % kPage + (start % kPage + i) % kPage;
}

}  // namespace

bool failed(const std::vector<vboard::TraceEvent>& transaction) {
  bool writing = false;
  for (const auto& e : transaction) {
    if (e.kind == vboard::TraceEvent::Kind::Address) {
      if (!e.ack) return true;
      writing = (e.byte & 1) == 0;
    } else if (e.kind == vboard::TraceEvent::Kind::Data && writing && !e.ack) {
      return true;
    }
  }
  return false;
}

Poll poll_in(const std::vector<vboard::TraceEvent>& transaction) {
  const auto& t = transaction;
  using K = vboard::TraceEvent::Kind;
  if (t.size() < 3 || t[0].kind != K::Start || t[1].kind != K::Address || t[1].byte != kWriteAddress ||
      t.back().kind != K::Stop)
    return Poll::None;
  if (t.size() == 3) return t[1].ack ? Poll::Answered : Poll::Refused;
  // Answered, then the word address of the write it waited for, and nothing written.
  if (t.size() == 5 && t[2].kind == K::Data && t[3].kind == K::Data && t[2].ack && t[3].ack)
    return Poll::Answered;
  return Poll::None;
}

std::optional<Write> write_in(const std::vector<vboard::TraceEvent>& transaction) {
  const auto& t = transaction;
  if (t.size() <= 1 || t[1].kind != vboard::TraceEvent::Kind::Address || t[1].byte != kWriteAddress ||
      !t[1].ack)
    return std::nullopt;
  std::vector<std::uint8_t> bytes;  // word address, then data
  for (std::size_t i = 2; i < t.size(); ++i) {
    if (t[i].kind != vboard::TraceEvent::Kind::Data) break;  // a repeated START turns to reading
    if (t[i].ack) bytes.push_back(t[i].byte);
  }
  if (bytes.size() <= 2) return std::nullopt;
  return Write{.address = std::size_t{bytes[0]} << 8 | bytes[1],
               .data = {bytes.begin() + 2, bytes.end()},
               .failed = failed(t)};
}

void apply(Image& image, const Write& w) {
  for (std::size_t i = 0; i < w.data.size(); ++i) image[where(image.size(), w, i)] = w.data[i];
}

Image after(const Image& before, const std::vector<Write>& writes, std::size_t n) {
  Image image = before;
  for (std::size_t i = 0; i < writes.size() && i < n; ++i) apply(image, writes[i]);
  return image;
}

WriteKind kind_of(const Write& w) {
  // Records 0..49, and the spare bytes 400..447 that the erase writes in groups of eight alike.
  const std::size_t n = w.data.size();
  if (w.address < kEraseEnd) {
    if (n == kRecordBytes - 1 && w.address % kRecordBytes == kKindByte) return WriteKind::AfterMarker;
    if (n == 1 && w.address % kRecordBytes == kMarkerByte) return WriteKind::Marker;
  }
  return WriteKind::Unexpected;
}

std::size_t record_of(const Write& w) {
  return w.address / kRecordBytes;
}

std::string wrong_bytes(const Write& w, WriteKind kind) {
  switch (kind) {
    case WriteKind::Marker:
      if (w.data[0] != kRecordMarker && w.data[0] != kErased) return "a marker other than 0x41 or 0x30";
      return "";
    case WriteKind::AfterMarker:
    case WriteKind::Unexpected:
      return "";
  }
  return "";
}

std::string wrong_fields(const std::vector<std::uint8_t>& after_marker, bool white, const Shown& shown,
                         long white_clear) {
  std::vector<std::uint8_t> r = {kErased};
  r.insert(r.end(), after_marker.begin(), after_marker.end());
  if (r.size() != kRecordBytes) return " length";
  const auto field = [&](unsigned i) { return static_cast<long>(get_field(r, i)); };
  // x and y are written as signed hundredths.
  const auto signed_field = [&](unsigned i) {
    return static_cast<long>(static_cast<std::int16_t>(field(i)));
  };
  const auto near = [](double a, double b) { return std::fabs(a - b) <= 0.0101; };
  const auto chroma = [](double v) {
    return std::clamp(v, static_cast<double>(kChromaMin) / 100, static_cast<double>(kChromaMax) / 100);
  };
  std::string bad;
  if (r[kKindByte] != (white ? kKindWhite : kKindColour)) bad = " kind";
  if (!near(static_cast<double>(signed_field(kXField)) / 100, chroma(shown.x))) bad += " x";
  if (!near(static_cast<double>(signed_field(kYField)) / 100, chroma(shown.y))) bad += " y";
  if (white) {
    if (field(kCField) != std::min<long>(shown.clear, kWhiteClearMax)) bad += " C";
  } else {
    const double ratio =
        white_clear == 0
            ? 0
            : std::round(static_cast<double>(shown.clear) / static_cast<double>(white_clear) * 100) / 100;
    if (!near(static_cast<double>(field(kCField)) / 100,
              std::min(ratio, static_cast<double>(kRatioMax) / 100)))
      bad += " c";
  }
  return bad;
}

std::vector<std::string> records_not_as_written(const Image& before, const std::vector<Write>& writes,
                                                const Image& now, bool cut) {
  // The image after each write in turn, and the bytes the writes reached (any of them, a
  // failed one).
  std::vector<Image> states = {before};
  std::vector<bool> reached(before.size(), false), torn_allowed(before.size(), false),
      undefined(before.size(), false);  // the last write's bytes, after a cut
  for (std::size_t k = 0; k < writes.size(); ++k) {
    const Write& w = writes[k];
    for (std::size_t i = 0; i < w.data.size(); ++i) {
      const std::size_t a = where(before.size(), w, i);
      reached[a] = true;
      torn_allowed[a] = torn_allowed[a] || w.failed;
      undefined[a] = cut && k + 1 == writes.size();
    }
    states.push_back(states.back());
    apply(states.back(), w);
  }
  std::vector<std::string> out;
  for (std::size_t r = 0; r < before.size() / kRecordBytes; ++r) {
    const auto first = static_cast<std::ptrdiff_t>(r * kRecordBytes);
    const auto same = [&](const Image& s) {
      return std::equal(now.begin() + first, now.begin() + first + kRecordBytes, s.begin() + first);
    };
    bool any_reached = false, torn_ok = false;
    for (std::size_t a = r * kRecordBytes; a < (r + 1) * kRecordBytes; ++a) {
      any_reached = any_reached || reached[a];
      torn_ok = torn_ok || torn_allowed[a];
    }
    if (same(before) || torn_ok) continue;
    // Unmarked, with the bytes the cut left undefined anything: as some state apart from them.
    const auto same_but_undefined = [&](const Image& s) {
      for (std::size_t a = r * kRecordBytes; a < (r + 1) * kRecordBytes; ++a)
        if (!undefined[a] && now[a] != s[a]) return false;
      return true;
    };
    if (now[r * kRecordBytes + kMarkerByte] != kRecordMarker &&
        std::any_of(states.begin(), states.end(), same_but_undefined))
      continue;
    if (!any_reached)
      out.push_back("EEPROM record " + std::to_string(r) + " changed without a write to it");
    else if (std::none_of(states.begin(), states.end(), same))
      out.push_back("EEPROM record " + std::to_string(r) +
                    (cut ? " torn by a power cut" : " differs from what was written"));
  }
  return out;
}

}  // namespace eeprom_oracle
