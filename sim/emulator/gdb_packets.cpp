// The GDB server's packet table and its handlers. Each row names a packet, the shape of its
// arguments (parsed and checked before the handler runs: a packet whose arguments do not parse
// gets E01) and its handler. A packet not in the table gets the protocol's empty reply ("not
// supported").
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "elf_image.hpp"
#include "gdb_session.hpp"

namespace sim::emulator {

namespace {

// The shapes of the packets' arguments.
enum class Args {
  None,       // nothing
  Raw,        // the handler's own (q/v packets' annexes, thread ids)
  OptAddr,    // [ADDR]
  Number,     // N
  Assign,     // N=WORD (the word in target order)
  Range,      // ADDR,LENGTH
  RangeHex,   // ADDR,LENGTH:HEX
  RangeData,  // ADDR,LENGTH:BYTES (escaped binary)
  Data,       // ADDR:BYTES (escaped binary)
  Point,      // TYPE,ADDR,KIND
};

// The parsed arguments, with a, b and c filled in the order the shape lists its numbers: for Range
// a is the address and b the length, for Assign a is N and b the word, for Point a is the type, b
// the address and c the kind. For the shapes with data, b equals data.size().
struct Parsed {
  std::uint32_t a = 0, b = 0, c = 0;
  bool given = false;              // OptAddr: an address was given
  std::vector<std::uint8_t> data;  // RangeHex, RangeData, Data
  // A view into the packet itself, so a handler that needs the text after it returns must copy it.
  std::string_view text;           // Raw
};

using Handler = std::optional<std::string> (*)(GdbSession&, const Parsed&);
// One row of the table. The handler's result has three forms: text is the reply's payload, an
// empty string tells gdb the packet is not supported, and nullopt sends nothing for now.
struct Packet {
  std::string_view name;  // a one-letter command, or a q/Q/v packet's full name
  Args args;
  Handler handle;  // nullopt: no reply (the run ends, or the reply comes at the next stop)
};

// Answers arguments that do not parse, arguments a handler refuses, and a packet longer than
// kGdbPacketSize.
constexpr const char* kBadArguments = "E01";
constexpr const char* kNoAccess = "E14";    // EFAULT: no memory or register there
constexpr const char* kNoResource = "E0c";  // ENOMEM: no comparator free

// The order of the registers here is their number in the g, G, p and P packets: regnum="0" fixes
// r0 and each following entry takes the next number, so pc is 15, xpsr 16 and control 22. It must
// agree with the numbering of debug_register() and set_debug_register(), or gdb shows and writes
// the wrong registers.
constexpr std::string_view kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" type="data_ptr"/>
    <reg name="psp" bitsize="32" type="data_ptr"/>
    <reg name="primask" bitsize="32"/>
    <reg name="basepri" bitsize="32"/>
    <reg name="faultmask" bitsize="32"/>
    <reg name="control" bitsize="32"/>
  </feature>
</target>
)";

// Flash in its two sector sizes (gdb erases and writes it with vFlash packets), the boot ROM
// (where the core waits while the boot loader has it), the SRAMs, and the peripherals' windows
// as memory gdb may read and write.
constexpr std::string_view kMemoryMap = R"(<?xml version="1.0"?>
<!DOCTYPE memory-map PUBLIC "+//IDN gnu.org//DTD GDB Memory Map V1.0//EN" "http://sourceware.org/gdb/gdb-memory-map.dtd">
<memory-map>
  <memory type="flash" start="0x0" length="0x10000"><property name="blocksize">0x1000</property></memory>
  <memory type="flash" start="0x10000" length="0x70000"><property name="blocksize">0x8000</property></memory>
  <memory type="ram" start="0x10000000" length="0x8000"/>
  <memory type="rom" start="0x1fff0000" length="0x2000"/>
  <memory type="ram" start="0x2007c000" length="0x8000"/>
  <memory type="ram" start="0x2009c000" length="0x4000"/>
  <memory type="ram" start="0x40000000" length="0x100000"/>
  <memory type="ram" start="0x50000000" length="0x200000"/>
  <memory type="ram" start="0xe0000000" length="0x100000"/>
</memory-map>
)";

// Keep this in step with q_monitor(), which compares the command's words itself and does not read
// this text.
constexpr std::string_view kMonitorHelp =
    "monitor reset [halt]  power cycle: the board and the core from power-on (the EEPROM keeps\n"
    "                      its bytes); the core stays halted until the debugger continues\n"
    "monitor reset core    the core alone from its reset vector; RAM and peripherals as they are\n"
    "monitor maskisr [auto|on|off|steponly]  interrupts while stepping and running: auto (the\n"
    "                      default) lets pending handlers run first, then steps masked; steponly\n"
    "                      masks them for a step; on masks them for continues too; off never;\n"
    "                      without one, the choice\n";

// --- Encoding -----------------------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789abcdef";

// Two lowercase digits for each byte, high half first: 0xAB becomes "ab".
std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  s.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    s += kHexDigits[b >> 4];
    s += kHexDigits[b & 15];
  }
  return s;
}

// For monitor output, which the protocol carries as hexadecimal so that no character of the text
// can be taken for framing.
std::string to_hex(std::string_view text) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The lowest byte goes first, so 0x12345678 becomes "78563412"; word_from_hex() is the inverse.
std::string word_hex(std::uint32_t v) {  // target order: little-endian
  const std::array<std::uint8_t, 4> b = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                         static_cast<std::uint8_t>(v >> 16),
                                         static_cast<std::uint8_t>(v >> 24)};
  return to_hex(b);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An odd number of digits or a character that is no digit refuses the whole string. An empty
// string is valid and gives an empty vector, which is how a write of length 0 passes.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Undoes the protocol's binary escape: } announces a byte that was sent XOR 0x20, because #, $ and
// } cannot appear as themselves. The pair } 0x03 decodes to 0x23, which is #.
std::optional<std::vector<std::uint8_t>> from_binary(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '}') {
      out.push_back(static_cast<std::uint8_t>(s[i]));
    } else {
      // An escape with nothing after it means the data was cut short, so the packet is refused.
      if (++i == s.size()) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(s[i] ^ 0x20));
    }
  }
  return out;
}

// A whole hexadecimal number of at most 32 bits.
std::optional<std::uint32_t> number(std::string_view s) {
  std::uint32_t v = 0;
  // Eight digits are the most 32 bits can need; a longer string is refused even if its extra
  // digits are leading zeros.
  if (s.empty() || s.size() > 8) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // from_chars stops at the first character it cannot use, so the end must be checked too: "0x10"
  // parses as 0 up to the x and is refused here.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Exactly eight digits, lowest byte first: "00010000" is the bytes 00 01 00 00 and gives 0x100,
// unlike number(), which reads the highest digit first.
std::optional<std::uint32_t> word_from_hex(std::string_view s) {
  const auto b = from_hex(s);
  if (!b || b->size() != 4) return std::nullopt;
  return static_cast<std::uint32_t>((*b)[0] | (*b)[1] << 8 | (*b)[2] << 16 | (*b)[3] << 24);
}

// "A,B" into its two numbers.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pair_of(std::string_view s) {
  const std::size_t comma = s.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // The split is at the first comma. A second one ends up in the right half, where number()
  // refuses it.
  const auto a = number(s.substr(0, comma)), b = number(s.substr(comma + 1));
  if (!a || !b) return std::nullopt;
  return std::make_pair(*a, *b);
}

// Turns the text after a packet's name into numbers and bytes according to the row's shape.
// nullopt makes gdb_dispatch() answer E01 without calling the handler, so handlers may rely on
// what their shape checks here.
std::optional<Parsed> parse(Args shape, std::string_view s) {
  Parsed p;
  switch (shape) {
    case Args::None:
      if (!s.empty()) return std::nullopt;
      return p;
    case Args::Raw:
      p.text = s;
      return p;
    case Args::OptAddr:
      // No address is valid and leaves given false; this keeps a plain "c" apart from "c0", which
      // asks to resume at address 0.
      if (s.empty()) return p;
      if (const auto a = number(s)) {
        p.a = *a;
        p.given = true;
        return p;
      }
      return std::nullopt;
    case Args::Number:
      if (const auto a = number(s)) {
        p.a = *a;
        return p;
      }
      return std::nullopt;
    case Args::Assign: {
      // The two sides use different orders: "f=00010000" names register 15 in plain hexadecimal
      // and gives it 0x100 in target order.
      const std::size_t eq = s.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      const auto n = number(s.substr(0, eq));
      const auto v = word_from_hex(s.substr(eq + 1));
      if (!n || !v) return std::nullopt;
      p.a = *n;
      p.b = *v;
      return p;
    }
    case Args::Range: {
      const auto r = pair_of(s);
      if (!r) return std::nullopt;
      std::tie(p.a, p.b) = *r;
      return p;
    }
    case Args::RangeHex:
    case Args::RangeData: {
      const std::size_t colon = s.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      const auto r = pair_of(s.substr(0, colon));
      auto d = shape == Args::RangeHex ? from_hex(s.substr(colon + 1)) : from_binary(s.substr(colon + 1));
      // The length is compared with the decoded bytes, after the escapes are undone.
      // "10000000,2:abcd" passes with the data 0xAB 0xCD; with a length of 3 it is refused, so
      // write handlers can bound their range by b.
      if (!r || !d || d->size() != r->second) return std::nullopt;
      std::tie(p.a, p.b) = *r;
      p.data = std::move(*d);
      return p;
    }
    case Args::Data: {
      // The name vFlashWrite leaves its separating colon at the front of the arguments, so it is
      // removed before the address is read.
      if (!s.starts_with(':')) return std::nullopt;
      s.remove_prefix(1);
      // The first colon after the address ends it; later ones belong to the binary data, where a
      // colon is an ordinary byte.
      const std::size_t colon = s.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      const auto a = number(s.substr(0, colon));
      auto d = from_binary(s.substr(colon + 1));
      if (!a || !d) return std::nullopt;
      p.a = *a;
      // This packet carries no length of its own, so the decoded size stands in for it and
      // flash_write() can check the range.
      p.b = static_cast<std::uint32_t>(d->size());
      p.data = std::move(*d);
      return p;
    }
    case Args::Point: {
      // The type is a single digit: "2,10000000,4" gives a = 2, b = 0x10000000 and c = 4. Types up
      // to 9 pass, so that set_point() can answer the ones it does not know with the empty reply
      // instead of an error.
      if (s.size() < 2 || s[1] != ',' || s[0] < '0' || s[0] > '9') return std::nullopt;
      const auto r = pair_of(s.substr(2));
      if (!r) return std::nullopt;
      p.a = static_cast<std::uint32_t>(s[0] - '0');
      std::tie(p.b, p.c) = *r;
      return p;
    }
  }
  return std::nullopt;
}

[[nodiscard]] bool in_address_space(std::uint32_t addr, std::uint32_t length) {
  // The sum is taken in 64 bits because in 32 it would wrap. Address 0xFFFFFFFC with length 4 ends
  // exactly at the top and is accepted; length 5 is refused.
  return std::uint64_t{addr} + length <= 0x1'0000'0000ull;
}

// --- The handlers ---------------------------------------------------------------------------

std::optional<std::string> q_supported(GdbSession&, const Parsed&) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", kGdbPacketSize);  // hexadecimal, as every number here
  return "PacketSize=" + std::string(size) +
         ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+";
}

// Shared by packets that need no work: "!", qSymbol, and vFlashDone, since the erase and write
// handlers have already applied their changes.
std::optional<std::string> ok(GdbSession&, const Parsed&) {
  return std::string("OK");
}

std::optional<std::string> start_no_ack(GdbSession& s, const Parsed&) {
  s.start_no_ack();
  return std::string("OK");
}

// :ANNEX:OFFSET,LENGTH of a document.
std::optional<std::string> xfer(std::string_view args, std::string_view annex, std::string_view doc) {
  // The size is checked before the last index, so the colon that ends the annex can be read. For
  // target.xml the arguments look like ":target.xml:0,400", with that colon at index 11; an empty
  // annex gives "::0,400", with it at index 1.
  if (!args.starts_with(":") || !args.substr(1).starts_with(annex) || args.size() < annex.size() + 2 ||
      args[annex.size() + 1] != ':')
    return kBadArguments;
  const auto range = pair_of(args.substr(annex.size() + 2));
  if (!range) return kBadArguments;
  const auto [offset, length] = *range;
  // A read at or past the end gets "l" with no data. It also keeps the subtraction on the next
  // line from wrapping.
  if (offset >= doc.size()) return std::string("l");
  // One byte of the packet size is left for the leading m or l. "m" tells gdb to ask again further
  // on, "l" that this was the last part: a document of 1000 bytes read 600 at a time gives m with
  // 600 bytes, then l with 400.
  const std::size_t n = std::min<std::size_t>({length, doc.size() - offset, kGdbPacketSize - 1});
  return (offset + n == doc.size() ? "l" : "m") + std::string(doc.substr(offset, n));
}

std::optional<std::string> q_xfer_features(GdbSession&, const Parsed& p) {
  return xfer(p.text, "target.xml", kTargetXml);
}

std::optional<std::string> q_xfer_memory_map(GdbSession&, const Parsed& p) {
  // The memory map has no annex, so the two colons stand next to each other.
  return xfer(p.text, "", kMemoryMap);
}

std::optional<std::string> q_attached(GdbSession&, const Parsed&) {
  // With "1" gdb detaches when the user quits; with "0" it would kill the run.
  return std::string("1");
}
std::optional<std::string> q_current_thread(GdbSession&, const Parsed&) {
  return std::string("QC1");
}
std::optional<std::string> q_first_thread(GdbSession&, const Parsed&) {
  // The thread list is complete after this one: gdb follows with qsThreadInfo, and the "l" there
  // ends it.
  return std::string("m1");
}
std::optional<std::string> q_next_thread(GdbSession&, const Parsed&) {
  return std::string("l");
}

// The command's words, however they are spaced.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n') ++j;
    // Spaces at the end of the text leave j equal to i, and no empty word is added.
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Read in both directions by q_monitor(): by name to set the mode and by value to report it. Each
// mode that mask_isr() can return needs a row, because the lookup by value uses its result
// directly.
constexpr std::array<std::pair<std::string_view, MaskIsr>, 4> kMaskIsr = {
    {{"auto", MaskIsr::Auto}, {"on", MaskIsr::On}, {"off", MaskIsr::Off}, {"steponly", MaskIsr::StepOnly}}};

// Runs the user's "monitor" command, which arrives as a comma and the text in hexadecimal. "OK"
// ends the command without output, while a reply in hexadecimal is printed by gdb. Mistakes in the
// command are therefore answered as text the user can read, and E01 is kept for a malformed
// packet.
std::optional<std::string> q_monitor(GdbSession& s, const Parsed& p) {
  if (!p.text.starts_with(",")) return kBadArguments;
  const auto bytes = from_hex(p.text.substr(1));
  if (!bytes) return kBadArguments;
  const std::string command(bytes->begin(), bytes->end());
  const std::vector<std::string> w = words(command);
  // "reset" and "reset halt" do the same here; a different second word falls through to the checks
  // below.
  if (!w.empty() && w[0] == "reset" && (w.size() == 1 || (w.size() == 2 && w[1] == "halt"))) {
    s.power_cycle();
    return std::string("OK");
  }
  if (w.size() == 2 && w[0] == "reset" && w[1] == "core") {
    s.reset_core();
    return std::string("OK");
  }
  if (!w.empty() && w[0] == "maskisr" && w.size() <= 2) {
    if (w.size() == 2) {
      const auto it =
          std::find_if(kMaskIsr.begin(), kMaskIsr.end(), [&](const auto& m) { return m.first == w[1]; });
      if (it == kMaskIsr.end()) return to_hex("maskisr: '" + w[1] + "' is none of auto, on, off, steponly\n");
      s.set_mask_isr(it->second);
    }
    // Reached with and without an argument, so setting a mode also prints the one now in force.
    const auto it = std::find_if(kMaskIsr.begin(), kMaskIsr.end(),
                                 [&](const auto& m) { return m.second == s.mask_isr(); });
    return to_hex("maskisr " + std::string(it->first) + "\n");
  }
  if (w.size() == 1 && w[0] == "help") return to_hex(kMonitorHelp);  // shown as the command's output
  return to_hex("unknown monitor command '" + command + "'; monitor help lists them\n");
}

std::optional<std::string> v_cont_query(GdbSession&, const Parsed&) {
  // gdb uses vCont only if all four actions are offered, which is why C and S are listed although
  // their signal is ignored.
  return std::string("vCont;c;C;s;S");
}

std::optional<std::string> v_cont(GdbSession& s, const Parsed& p) {
  // ;ACTION[:THREAD]...: the first action applies (one thread). C and S carry a signal,
  // which a bare core has no use for.
  std::string_view args = p.text;
  if (!args.starts_with(";") || args.size() < 2) return kBadArguments;
  const char action = args[1];
  std::string_view rest = args.substr(2);
  if (action == 'C' || action == 'S') {
    // The signal's digits end at a colon, a semicolon or the end of the text: for "C05:1" the
    // number is 05 and the rest becomes ":1".
    const std::size_t end = rest.find_first_of(":;");
    if (!number(rest.substr(0, end))) return kBadArguments;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  // What follows the action must be a thread or another action, so ";c:1" passes and ";cx" is
  // refused.
  if (!rest.empty() && rest[0] != ':' && rest[0] != ';') return kBadArguments;
  if (action == 'c' || action == 'C') return s.continue_run();
  if (action == 's' || action == 'S') return s.step_once();
  return kBadArguments;
}

// cppcheck-suppress constParameter ; the packet table's one signature
std::optional<std::string> stop_reason(GdbSession& s, const Parsed&) {
  return s.last_stop();
}

std::optional<std::string> read_registers(GdbSession& s, const Parsed&) {
  std::string out;
  // Eight digits for each register without separators, so register n starts at digit 8 * n, as
  // write_registers() expects.
  for (int n = 0; n < CortexM3::kDebugRegisters; ++n) out += word_hex(s.cpu().debug_register(n));
  return out;
}

std::optional<std::string> write_registers(GdbSession& s, const Parsed& p) {
  const std::string_view args = p.text;
  if (args.size() != std::size_t{8} * CortexM3::kDebugRegisters) return kBadArguments;
  std::array<std::uint32_t, CortexM3::kDebugRegisters> v{};
  for (std::size_t n = 0; n < v.size(); ++n) {
    // All values are parsed before the first is set, so a bad digit in the last one leaves the
    // registers untouched.
    const auto w = word_from_hex(args.substr(8 * n, 8));
    if (!w) return kBadArguments;
    v[n] = *w;
  }
  for (std::size_t n = 0; n < v.size(); ++n) s.cpu().set_debug_register(static_cast<int>(n), v[n]);
  return std::string("OK");
}

std::optional<std::string> read_register(GdbSession& s, const Parsed& p) {
  // The bound is checked while the number is still unsigned, before the cast to int.
  if (p.a >= CortexM3::kDebugRegisters) return kNoAccess;
  return word_hex(s.cpu().debug_register(static_cast<int>(p.a)));
}

std::optional<std::string> write_register(GdbSession& s, const Parsed& p) {
  if (p.a >= CortexM3::kDebugRegisters) return kNoAccess;
  s.cpu().set_debug_register(static_cast<int>(p.a), p.b);
  return std::string("OK");
}

std::optional<std::string> read_memory(GdbSession& s, const Parsed& p) {
  // The reply takes two digits for each byte, so half the packet size is the most that fits.
  // Checking this first also bounds the buffer allocated below.
  if (p.b > kGdbPacketSize / 2) return kBadArguments;
  std::vector<std::uint8_t> bytes(p.b);
  if (!in_address_space(p.a, p.b) || !s.cpu().debug_read(p.a, bytes)) return kNoAccess;
  return to_hex(bytes);
}

// Serves both M and X, whose data is already decoded; parse() has made sure that the length
// checked here is the size of the data written.
std::optional<std::string> write_memory(GdbSession& s, const Parsed& p) {
  if (!in_address_space(p.a, p.b) || !s.cpu().debug_write(p.a, p.data)) return kNoAccess;
  return std::string("OK");
}

bool in_flash(std::uint32_t addr, std::uint32_t length) {
  // As in in_address_space(), a 64-bit sum keeps a large length from wrapping back into flash. A
  // range that ends exactly at kFlashSize is inside.
  return std::uint64_t{addr} + length <= ElfImage::kFlashSize;
}

// vFlashErase:ADDR,LENGTH: the sectors read erased (0xFF).
std::optional<std::string> flash_erase(GdbSession& s, const Parsed& p) {
  // Parsed here and not as Args::Range, because the arguments start with the colon that ends the
  // packet's name.
  const std::string_view args = p.text;
  if (!args.starts_with(":")) return kBadArguments;
  const auto r = pair_of(args.substr(1));
  if (!r) return kBadArguments;
  // Must come before the buffer of 0xFF bytes, whose size is the client's length: the check limits
  // it to the size of the flash. The range is filled exactly as given; gdb rounds it to whole
  // sectors from the block sizes in kMemoryMap.
  if (!in_flash(r->first, r->second)) return kNoAccess;
  const std::vector<std::uint8_t> erased(r->second, 0xFF);
  if (!s.cpu().debug_write(r->first, erased)) return kNoAccess;
  return std::string("OK");
}

std::optional<std::string> flash_write(GdbSession& s, const Parsed& p) {
  if (!in_flash(p.a, p.b) || !s.cpu().debug_write(p.a, p.data)) return kNoAccess;
  return std::string("OK");
}

std::optional<std::string> resume(GdbSession& s, const Parsed& p) {
  // Register 15 is the pc. Bit 0 of an ARM branch address selects Thumb state, the one state a
  // Cortex-M runs in, so "c200" sets 0x201.
  if (p.given) s.cpu().set_debug_register(15, p.a | 1);
  return s.continue_run();  // nullopt: the reply is the next stop
}

std::optional<std::string> step(GdbSession& s, const Parsed& p) {
  if (p.given) s.cpu().set_debug_register(15, p.a | 1);
  return s.step_once();
}

// Whether a DWT comparator can watch [addr, addr + length): the aligned power-of-two block that
// holds it (the comparator's address mask) is at most 32 KiB.
bool watchable(std::uint32_t addr, std::uint32_t length) {
  if (length == 0 || length > 0x8000) return false;
  // The block doubles until the aligned one that holds addr reaches the end of the range. For
  // 0x1002 with length 4 the end is 0x1006: blocks of 1, 2 and 4 end at 0x1003, 0x1004 and 0x1004,
  // and the block of 8 from 0x1000 covers it.
  std::uint32_t block = 1;
  while (block < 0x8000 && (addr & ~(block - 1)) + block < std::uint64_t{addr} + length) block <<= 1;
  // False when even the largest block is too short: 0x7FFE with length 4 ends at 0x8002, but its
  // 32 KiB block ends at 0x8000. A short range can thus fail because of where it lies.
  return (addr & ~(block - 1)) + std::uint64_t{block} >= std::uint64_t{addr} + length;
}

// TYPE,ADDR,KIND for Z and z.
std::optional<std::string> set_point(GdbSession& s, const Parsed& p, bool on) {
  // KIND depends on the type: for a breakpoint it is the instruction's size code, for a watchpoint
  // the number of bytes to watch.
  const std::uint32_t addr = p.b, kind = p.c;
  bool done = false;
  switch (p.a) {
    case 0:
    case 1:
      if (kind != 2 && kind != 3 && kind != 4) return kBadArguments;  // Thumb, Thumb-2 or ARM size
      // Types 0 and 1, gdb's software and hardware breakpoints, take the same path and differ in
      // this flag.
      done = s.cpu().set_breakpoint(addr, p.a == 1, on);
      break;
    case 2:
    case 3:
    case 4: {
      if (!watchable(addr, kind)) return kBadArguments;
      const auto watch = p.a == 2   ? CortexM3::WatchKind::Write
                         : p.a == 3 ? CortexM3::WatchKind::Read
                                    : CortexM3::WatchKind::Access;
      done = s.cpu().set_watchpoint(addr, kind, watch, on);
      break;
    }
    default:
      return std::string{};  // not supported
  }
  // The core reports just success or failure, so the cause is taken from the direction: a failed
  // insert is answered as no free comparator, a failed removal as bad arguments.
  if (!done) return on ? kNoResource : kBadArguments;
  return std::string("OK");
}

std::optional<std::string> insert_point(GdbSession& s, const Parsed& p) {
  return set_point(s, p, true);
}
std::optional<std::string> remove_point(GdbSession& s, const Parsed& p) {
  return set_point(s, p, false);
}

// The one thread: 0 (any), -1 (all) or 1.
bool thread_id(std::string_view t) {
  return t == "0" || t == "-1" || t == "1";
}

std::optional<std::string> set_thread(GdbSession&, const Parsed& p) {
  const std::string_view args = p.text;
  // "g" selects the thread for register and memory packets, "c" for continuing. The choice is
  // checked but not stored, since all accepted ids lead to the same thread.
  if (args.size() < 2 || (args[0] != 'g' && args[0] != 'c') || !thread_id(args.substr(1)))
    return kBadArguments;
  return std::string("OK");
}

std::optional<std::string> thread_alive(GdbSession&, const Parsed& p) {
  if (!thread_id(p.text)) return kBadArguments;
  return std::string("OK");
}

std::optional<std::string> detach(GdbSession& s, const Parsed& p) {
  // gdb may add a process id, as in "D;1"; it is accepted and ignored.
  if (!p.text.empty() && !p.text.starts_with(";")) return kBadArguments;
  s.detach_client();
  return std::string("OK");
}

std::optional<std::string> kill(GdbSession& s, const Parsed&) {
  // cppcheck-suppress missingReturn ; kill_run() is [[noreturn]]
  s.kill_run();  // throws: the run ends without a reply
}

// The array's size must equal the number of rows. One left over would have an empty name, which
// matches each packet that gets that far, so unknown packets would get E01 in place of the empty
// reply. Row order is free where names share a beginning, as gdb_dispatch() checks where a name
// ends, and no one-letter command is the first letter of a longer name.
constexpr std::array<Packet, 32> kPackets = {{
    {"qSupported", Args::Raw, q_supported},                   // features: packet size, documents
    {"QStartNoAckMode", Args::None, start_no_ack},            // no + and - from the reply on
    {"!", Args::None, ok},                                    // extended-remote: accepted
    {"qXfer:features:read", Args::Raw, q_xfer_features},      // :target.xml:OFFSET,LENGTH
    {"qXfer:memory-map:read", Args::Raw, q_xfer_memory_map},  // ::OFFSET,LENGTH
    {"qAttached", Args::Raw, q_attached},                     // to a running process: yes
    {"qC", Args::None, q_current_thread},                     // one thread
    {"qfThreadInfo", Args::None, q_first_thread},             //
    {"qsThreadInfo", Args::None, q_next_thread},              //
    {"qRcmd", Args::Raw, q_monitor},                          // ,HEX: monitor reset, maskisr, help
    {"vCont?", Args::None, v_cont_query},                     // c and s
    {"vCont", Args::Raw, v_cont},                             // ;c or ;s, with an optional :thread
    {"vFlashErase", Args::Raw, flash_erase},                  // :ADDR,LENGTH
    {"vFlashWrite", Args::Data, flash_write},                 // :ADDR:BYTES
    {"vFlashDone", Args::None, ok},                           //
    {"?", Args::None, stop_reason},                           // the last stop
    {"g", Args::None, read_registers},                        // all, in the target description's order
    {"G", Args::Raw, write_registers},                        // HEX of all
    {"p", Args::Number, read_register},                       // N
    {"P", Args::Assign, write_register},                      // N=VALUE
    {"m", Args::Range, read_memory},                          // ADDR,LENGTH
    {"M", Args::RangeHex, write_memory},                      // ADDR,LENGTH:HEX
    {"X", Args::RangeData, write_memory},                     // ADDR,LENGTH:BYTES (escaped)
    {"c", Args::OptAddr, resume},                             // [ADDR]
    {"s", Args::OptAddr, step},                               // [ADDR]
    {"Z", Args::Point, insert_point},                         // TYPE,ADDR,KIND: 0/1 breakpoint, 2/3/4 watch
    {"z", Args::Point, remove_point},                         //
    {"H", Args::Raw, set_thread},                             // g/c THREAD
    {"T", Args::Raw, thread_alive},                           // THREAD
    {"D", Args::Raw, detach},                                 // the run goes on without the debugger
    {"k", Args::None, kill},                                  // the run ends
    {"qSymbol", Args::Raw, ok},                               // no symbols wanted
}};

}  // namespace

// Finds the packet's row, parses its arguments and returns what the handler gives; p must stay
// valid until then, as Parsed::text points into it. The caller has to keep nullopt, which means
// send nothing, apart from an empty string, which must be sent as an empty packet.
std::optional<std::string> gdb_dispatch(GdbSession& s, std::string_view p) {
  if (p.size() > kGdbPacketSize) return kBadArguments;
  for (const Packet& entry : kPackets) {
    if (!p.starts_with(entry.name)) continue;
    const std::string_view rest = p.substr(entry.name.size());
    // A q/Q/v packet's name ends where its arguments begin; a one-letter command's arguments
    // follow it directly.
    const bool named = entry.name.size() > 1;
    // Without this test "qCRC:0,4" would match the row qC. The rest "RC:0,4" does not start with a
    // separator, so the search goes on and ends in the empty reply.
    if (named && !rest.empty() && rest[0] != ':' && rest[0] != ';' && rest[0] != ',') continue;
    const auto parsed = parse(entry.args, rest);
    if (!parsed) return kBadArguments;
    return entry.handle(s, *parsed);
  }
  return std::string{};  // not supported
}

}  // namespace sim::emulator
