// The GDB remote protocol over TCP, all-stop, one thread (the core's). The packet table comes
// first: every packet the server answers, each handler validating its arguments before it acts.
// A packet not in the table gets the protocol's empty reply ("not supported"); a packet whose
// arguments do not parse gets an E reply; a bad checksum gets a NAK ('-'), after which the
// client sends it again; a packet longer than the announced PacketSize is dropped with E01.
#include "gdb_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace sim::emulator {

namespace {

using Handler = std::optional<std::string> (*)(GdbSession&, std::string_view args);
// One row of the packet table. dispatch compares the name as a prefix of the received payload and
// hands the handler what follows it. An empty string returned by a handler still goes out, as the
// protocol's "not supported" reply; only nullopt sends nothing.
struct Packet {
  std::string_view name;  // a one-letter command, or a q/Q/v packet's full name
  Handler handle;         // nullopt: no reply (the run ends, or the reply comes at the next stop)
};

// Declared ahead so the table can name them; the bodies need GdbSession complete and so stand
// after it, in the same unnamed namespace.
std::optional<std::string> q_supported(GdbSession&, std::string_view);
std::optional<std::string> extended_mode(GdbSession&, std::string_view);
std::optional<std::string> q_xfer_features(GdbSession&, std::string_view);
std::optional<std::string> q_attached(GdbSession&, std::string_view);
std::optional<std::string> q_current_thread(GdbSession&, std::string_view);
std::optional<std::string> q_first_thread(GdbSession&, std::string_view);
std::optional<std::string> q_next_thread(GdbSession&, std::string_view);
std::optional<std::string> q_monitor(GdbSession&, std::string_view);
std::optional<std::string> v_cont_query(GdbSession&, std::string_view);
std::optional<std::string> v_cont(GdbSession&, std::string_view);
std::optional<std::string> stop_reason(GdbSession&, std::string_view);
std::optional<std::string> read_registers(GdbSession&, std::string_view);
std::optional<std::string> write_registers(GdbSession&, std::string_view);
std::optional<std::string> read_register(GdbSession&, std::string_view);
std::optional<std::string> write_register(GdbSession&, std::string_view);
std::optional<std::string> read_memory(GdbSession&, std::string_view);
std::optional<std::string> write_memory(GdbSession&, std::string_view);
std::optional<std::string> write_memory_binary(GdbSession&, std::string_view);
std::optional<std::string> resume(GdbSession&, std::string_view);
std::optional<std::string> step(GdbSession&, std::string_view);
std::optional<std::string> insert_point(GdbSession&, std::string_view);
std::optional<std::string> remove_point(GdbSession&, std::string_view);
std::optional<std::string> set_thread(GdbSession&, std::string_view);
std::optional<std::string> thread_alive(GdbSession&, std::string_view);
std::optional<std::string> detach(GdbSession&, std::string_view);
std::optional<std::string> kill(GdbSession&, std::string_view);

// The size must equal the number of rows. A spare row would have an empty name, which is a prefix
// of any payload, and a null handler for dispatch to call.
constexpr std::array<Packet, 26> kPackets = {{
    {"qSupported", q_supported},               // features: packet size, target description
    {"!", extended_mode},                      // target extended-remote: accepted, as OpenOCD does
    {"qXfer:features:read", q_xfer_features},  // :target.xml:OFFSET,LENGTH
    {"qAttached", q_attached},                 // to a running process: yes
    {"qC", q_current_thread},                  // one thread
    {"qfThreadInfo", q_first_thread},          //
    {"qsThreadInfo", q_next_thread},           //
    {"qRcmd", q_monitor},                      // ,HEX: monitor reset [core], monitor help
    {"vCont?", v_cont_query},                  // c and s
    {"vCont", v_cont},                         // ;c or ;s, with an optional :thread
    {"?", stop_reason},                        // the last stop
    {"g", read_registers},                     // all, in the target description's order
    {"G", write_registers},                    // HEX of all
    {"p", read_register},                      // N
    {"P", write_register},                     // N=VALUE
    {"m", read_memory},                        // ADDR,LENGTH
    {"M", write_memory},                       // ADDR,LENGTH:HEX
    {"X", write_memory_binary},                // ADDR,LENGTH:BYTES (escaped)
    {"c", resume},                             // [ADDR]
    {"s", step},                               // [ADDR]
    {"Z", insert_point},                       // TYPE,ADDR,KIND: 0/1 breakpoint, 2/3/4 watch
    {"z", remove_point},                       //
    {"H", set_thread},                         // g/c THREAD
    {"T", thread_alive},                       // THREAD
    {"D", detach},                             // the run goes on without the debugger
    {"k", kill},                               // the run ends
}};

// Memory reads are limited to half of this, since a byte takes two hex digits, and a chunk of the
// target description to one less, for its leading marker.
constexpr std::size_t kPacketSize = 4096;  // announced: the longest packet accepted
// While the core runs, the client is looked at (for Ctrl-C) once per this much virtual time.
constexpr vboard::Time kPollSlice = 10 * vboard::kCyclesPerMs;

// The order of the registers is a contract: GDB numbers them upwards from regnum 0, and g, G, p
// and P pass that number straight to debug_register. So pc must stay 15, which resume_at relies
// on, xpsr 16 and control 22, and a register added here needs its counterpart in CortexM3.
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

// q_monitor sends this hex-encoded, so newlines and punctuation need no care for the packet
// framing.
constexpr std::string_view kMonitorHelp =
    "monitor reset [halt] power cycle: the board and the core from power-on (the EEPROM keeps its\n"
    "                     bytes); the core stays halted until the debugger continues\n"
    "monitor reset core   the core alone from its reset vector; RAM and peripherals as they are\n";

// --- Encoding -----------------------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789abcdef";

// High digit first: 0x3f becomes "3f".
std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  s.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    s += kHexDigits[b >> 4];
    s += kHexDigits[b & 15];
  }
  return s;
}

std::string to_hex(std::string_view text) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Register values travel as their bytes in memory order, so 0x08000101 becomes "01010008".
// Addresses and lengths do not: number reads those with the most significant digit first.
std::string word_hex(std::uint32_t v) {  // target order: little-endian
  const std::array<std::uint8_t, 4> b = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                         static_cast<std::uint8_t>(v >> 16),
                                         static_cast<std::uint8_t>(v >> 24)};
  return to_hex(b);
}

// Both cases are accepted; -1 marks any other character, so callers test for a negative value
// before combining digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits per byte. An odd length or a non-digit rejects the whole string, while an empty
// string is valid and gives no bytes.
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

// A whole hexadecimal number of at most 32 bits.
std::optional<std::uint32_t> number(std::string_view s) {
  std::uint32_t v = 0;
  // Eight digits fill 32 bits, so nothing longer is taken, even with leading zeros.
  if (s.empty() || s.size() > 8) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // from_chars stops at the first character that is no digit. Requiring it to reach the end
  // refuses trailing text such as "10,4" or "10x".
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The inverse of word_hex: exactly eight digits, lowest byte first, so "01010008" gives
// 0x08000101.
std::optional<std::uint32_t> word_from_hex(std::string_view s) {
  const auto b = from_hex(s);
  if (!b || b->size() != 4) return std::nullopt;
  return static_cast<std::uint32_t>((*b)[0] | (*b)[1] << 8 | (*b)[2] << 16 | (*b)[3] << 24);
}

// "A,B" into its two numbers.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pair_of(std::string_view s) {
  // Split at the first comma; a second one stays in the right half, where number refuses it.
  const std::size_t comma = s.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto a = number(s.substr(0, comma)), b = number(s.substr(comma + 1));
  if (!a || !b) return std::nullopt;
  return std::make_pair(*a, *b);
}

// Error replies shared by the handlers. They are returned as the reply text, so dispatch needs no
// separate error path.
constexpr const char* kBadArguments = "E01";
constexpr const char* kNoAccess = "E14";    // EFAULT: no memory or register there
constexpr const char* kNoResource = "E0c";  // ENOMEM: no comparator free

}  // namespace

// --- The session ----------------------------------------------------------------------------

class GdbSession {
 public:
  // Opens the listening socket on the loopback interface only and returns without waiting for a
  // client; the first run_until does the waiting. Any failure throws std::system_error.
  GdbSession(CortexM3& cpu, std::uint16_t port, std::function<void()> power_cycle)
      : cpu_(cpu),
        power_cycle_(std::move(power_cycle)),
        listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "gdb server: socket");
    // Lets a new run bind the same port while connections of an earlier run still linger in
    // TIME_WAIT.
    const int yes = 1;
    (void)::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0) {
      // errno is saved first because close may change it. The socket is closed by hand here since
      // a constructor that throws never gets its destructor run.
      const int e = errno;
      ::close(listener_);
      throw std::system_error(e, std::generic_category(), "gdb server: 127.0.0.1:" + std::to_string(port));
    }
    // With port 0 the kernel picks a free port, so the real number is read back for port().
    socklen_t len = sizeof a;
    (void)::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }

  ~GdbSession() {
    // The run ended with the debugger still attached: it is told the target has exited.
    if (client_ >= 0 && state_ == State::Running) send_packet("W00");
    close_client();
    // Still open only if no run_until ever took a client; accept_client closes it otherwise.
    if (listener_ >= 0) ::close(listener_);
  }
  GdbSession(const GdbSession&) = delete;
  GdbSession& operator=(const GdbSession&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Advances the core to virtual time t under the debugger's control. The first call blocks until
  // a client connects, and the core then starts halted. From there the loop follows state_:
  // packets are served while halted, the core runs in slices while running, and after a detach the
  // core gets the rest of the time in one call.
  void run_until(vboard::Time t) {
    if (state_ == State::Waiting) {
      accept_client();
      state_ = State::Halted;
    }
    for (;;) {
      // Without a debugger a Fault is not caught here and goes to the caller.
      if (state_ == State::Detached) return cpu_.run_until(t);
      if (state_ == State::Halted) {
        serve();
        continue;
      }
      // Tested only when running: single steps taken inside serve move the clock too, so t may
      // already be reached when the client continues.
      if (cpu_.now() >= t) return;
      try {
        // Short slices bound how long a Ctrl-C waits; the last one is cut so the core is not asked
        // to go past t.
        cpu_.run_until(std::min(t, cpu_.now() + kPollSlice));
      } catch (const Fault& e) {
        fault_ = e.what();
        halt("S0b");  // SIGSEGV: the registers show where
        continue;
      }
      // A halt of the core's own goes before a Ctrl-C. If both come in the same slice, the client
      // gets one stop reply, and take_packet later drops the interrupt byte as stray.
      if (const auto h = cpu_.take_halt()) {
        halt(stop_reply(*h));
      } else if (interrupted()) {
        // A false result can also mean the client has gone; interrupted has then set Detached,
        // which the next turn of the loop acts on.
        halt("S02");  // SIGINT
      }
    }
  }

  // --- What the handlers reach ---

  CortexM3& cpu() { return cpu_; }
  [[nodiscard]] const std::string& last_stop() const { return last_stop_; }
  // Only changes the state: serve sees that the core is no longer halted and returns, and
  // run_until then runs it. The client's reply is the next stop.
  void continue_run() {
    if (fault_) {
      // The image faulted: the run cannot go on.
      const std::string why = *fault_;
      // The exception thrown next leaves through dispatch and serve to the caller of run_until, so
      // no reply is sent to the continue packet.
      detach_client();
      throw Fault(why);
    }
    state_ = State::Running;
  }
  // Runs one step inside the handler, with the session still halted. The stop is returned as the
  // packet's own reply instead of going through halt, and is recorded so that a later ? gives the
  // same answer.
  std::string step_once() {
    // After a fault the core is not stepped again; the client sees the same stop until a power
    // cycle clears it.
    if (fault_) return last_stop_;
    try {
      cpu_.step();
    } catch (const Fault& e) {
      fault_ = e.what();
      return last_stop_ = "S0b";
    }
    return last_stop_ = "S05";
  }
  // Debug points go first, because a core that hit one with no debugger attached would stop with
  // nobody to resume it.
  void detach_client() {
    cpu_.clear_debug_points();
    state_ = State::Detached;
    detach_pending_ = true;  // closed once the reply is out
  }
  // Ends the run by throwing through serve and run_until. The connection is closed at once, as the
  // k packet gets no reply.
  [[noreturn]] void kill_run() {
    cpu_.clear_debug_points();
    close_client();
    state_ = State::Detached;
    throw Fault("the debugger ended the run");
  }
  // The callback puts the board and core back to power-on, so a recorded fault no longer holds and
  // the client may continue. The session stays halted.
  void power_cycle() {
    power_cycle_();
    fault_.reset();
  }

 private:
  // Waiting until the first client, then Halted and Running in turn. Detached is final: nothing
  // leaves it, and the listener is closed by then, so no second debugger can attach.
  enum class State { Waiting, Halted, Running, Detached };

  // A watchpoint names its kind and address, so a write watch hit at 0x20000010 gives
  // "T05watch:20000010;". Other halts are a plain SIGTRAP, "S05".
  static std::string stop_reply(const CortexM3::Halt& h) {
    if (h.why != CortexM3::Halt::Why::Watchpoint) return "S05";
    const char* kind = h.kind == CortexM3::WatchKind::Write  ? "watch"
                       : h.kind == CortexM3::WatchKind::Read ? "rwatch"
                                                             : "awatch";
    char text[40];
    std::snprintf(text, sizeof text, "T05%s:%08x;", kind, static_cast<unsigned>(h.addr));
    return text;
  }

  // The stop is recorded before it is sent, so ? can repeat it. If sending fails the client is
  // closed, and serve notices that on its next read and detaches.
  void halt(std::string reply) {
    state_ = State::Halted;
    last_stop_ = std::move(reply);
    send_packet(last_stop_);
  }

  // Blocks until a debugger connects. The listener is closed right after, so a session has one
  // client in its lifetime.
  void accept_client() {
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener_);
    listener_ = -1;
    if (client_ < 0) throw std::system_error(errno, std::generic_category(), "gdb server: accept");
    // The protocol is a ping-pong of tiny packets and acknowledgements, which Nagle's algorithm
    // would hold back.
    const int yes = 1;
    (void)::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }

  // Setting -1 makes a second call harmless and turns later sends and receives into no-ops.
  void close_client() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

  // Serves packets while the core is halted, until one resumes it or the client goes.
  void serve() {
    while (state_ == State::Halted) {
      const auto packet = next_packet();
      if (!packet) {  // the client went away: the run goes on without it
        // A leftover breakpoint would halt a core that nobody could continue.
        cpu_.clear_debug_points();
        close_client();
        state_ = State::Detached;
        return;
      }
      if (const auto reply = dispatch(*packet)) send_packet(*reply);
      // Closed only now, so that the OK of a detach reaches the client over the connection it
      // ends.
      if (detach_pending_) {
        detach_pending_ = false;
        close_client();
      }
    }
  }

  std::optional<std::string> dispatch(const std::string& packet) {
    // Checked before the table, so handlers can count on at most kPacketSize bytes of payload.
    if (packet.size() > kPacketSize) return kBadArguments;
    const std::string_view p = packet;
    for (const Packet& entry : kPackets) {
      // No one-letter name is the first letter of a longer name in the table, so the order of the
      // rows does not decide which one matches.
      if (!p.starts_with(entry.name)) continue;
      const std::string_view rest = p.substr(entry.name.size());
      // A q/v packet's name ends where its arguments begin; a one-letter command's arguments
      // follow it directly.
      const bool named = entry.name.size() > 1;
      // Keeps a name from matching a longer one: "qCRC:0,4" starts with "qC", but the rest begins
      // with 'R', so the row is passed over. In the same way "vCont?" is not taken for vCont.
      if (named && !rest.empty() && rest[0] != ':' && rest[0] != ';' && rest[0] != ',') continue;
      return entry.handle(*this, rest);
    }
    return std::string{};  // not supported
  }

  // --- Framing: $payload#checksum, acknowledged with + or -; 0x03 alone is an interrupt ---

  void send_packet(std::string_view payload) {
    if (client_ < 0) return;
    // The checksum is the payload's byte sum modulo 256: "OK" is 0x4f + 0x4b = 0x9a, framed as
    // "$OK#9a". The payload goes out unescaped, which holds as long as replies are hex or fixed
    // text without '$', '#', '}' or '*'.
    std::uint8_t sum = 0;
    for (const char c : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    std::string frame = "$";
    frame += payload;
    frame += '#';
    frame += kHexDigits[sum >> 4];
    frame += kHexDigits[sum & 15];
    // Kept whole so a NAK can be answered by sending the same frame again.
    last_sent_ = frame;
    send_raw(frame);
  }

  // Loops because send may take only part of the bytes. MSG_NOSIGNAL makes a vanished client an
  // error return instead of a SIGPIPE that would end the process. Failure is not reported to the
  // caller: the client is closed and the next receive returns false.
  void send_raw(std::string_view bytes) {
    while (!bytes.empty() && client_ >= 0) {
      // cppcheck-suppress invalidLifetime ; a false alarm: the caller's string outlives the call
      const ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return close_client();
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // More bytes from the client into in_; false when it has gone.
  bool receive() {
    if (client_ < 0) return false;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero is an orderly close by the client, negative an error; both end the session's
      // connection.
      if (n <= 0) {
        close_client();
        return false;
      }
      // Appended, since TCP keeps no packet borders: one read may bring half a packet or several.
      in_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  // The next well-formed packet's payload, acknowledged; nullopt when the client has gone.
  std::optional<std::string> next_packet() {
    for (;;) {
      // An empty result covers both an unfinished packet and one refused for its checksum; either
      // way more bytes are needed.
      if (auto p = take_packet()) return p;
      if (!receive()) return std::nullopt;
    }
  }

  // A packet from in_ if a whole one is there. Acks, a NAK (resend), stray bytes and
  // interrupts while halted are consumed on the way.
  std::optional<std::string> take_packet() {
    while (!in_.empty()) {
      const char c = in_[0];
      if (c == '$') break;
      in_.erase(0, 1);
      // Only a NAK causes action; '+' is just removed, as is an interrupt byte, the core being
      // halted already.
      if (c == '-' && !last_sent_.empty()) send_raw(last_sent_);
    }
    if (in_.empty()) return std::nullopt;
    // The first '#' ends the packet even for binary data, because the protocol has the sender
    // escape that character inside a payload.
    const std::size_t hash = in_.find('#');
    if (hash == std::string::npos) {
      // The limit is 2 * 4096 + 16 = 8208 bytes. The '+' keeps the client from sending the same
      // packet again, and the error reply then answers it.
      if (in_.size() > 2 * kPacketSize + 16) {  // no end in sight: dropped
        in_.clear();
        send_raw("+");
        send_packet(kBadArguments);
      }
      return std::nullopt;
    }
    // The two checksum digits may still be on their way. "$g#67" has its '#' at index 2 and is
    // complete at 5 bytes.
    if (in_.size() < hash + 3) return std::nullopt;
    const std::string payload = in_.substr(1, hash - 1);
    const int hi = hex_digit(in_[hash + 1]), lo = hex_digit(in_[hash + 2]);
    // Removed before the checksum is judged, so a damaged packet does not stay in front of its
    // repetition.
    in_.erase(0, hash + 3);
    std::uint8_t sum = 0;
    for (const char ch : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(ch));
    if (hi < 0 || lo < 0 || sum != (hi << 4 | lo)) {
      send_raw("-");  // the client sends it again
      return std::nullopt;
    }
    // Acknowledged before it is handled: a continue has no reply until the next stop, and the
    // client must know meanwhile that the packet arrived.
    send_raw("+");
    return payload;
  }

  // While the core runs: whether the client has sent Ctrl-C (anything else is kept).
  bool interrupted() {
    if (client_ < 0) return false;
    pollfd p{client_, POLLIN, 0};
    // Timeout 0 only looks, so a quiet client costs the run no waiting. A poll error counts as
    // nothing to read.
    if (::poll(&p, 1, 0) <= 0) return false;
    // poll has reported the socket ready, so this read does not block; a hang-up shows up here as
    // a failed read, and the run goes on without the debugger.
    if (!receive()) {
      cpu_.clear_debug_points();
      state_ = State::Detached;
      return false;
    }
    const std::size_t at = in_.find('\x03');
    if (at == std::string::npos) return false;
    // Only the interrupt byte is taken out; packets around it stay in order for serve.
    in_.erase(at, 1);
    return true;
  }

  // Held by reference, so the core must outlive the session.
  CortexM3& cpu_;
  std::function<void()> power_cycle_;
  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  State state_ = State::Waiting;
  // Bytes received but not yet consumed, shared by take_packet and interrupted; it may end in the
  // middle of a packet.
  std::string in_;
  std::string last_sent_;
  std::string last_stop_ = "S05";  // halted at reset
  // The message of the Fault that stopped the core. While it is set the core is not run on: a step
  // repeats the last stop, and a continue detaches and throws it again.
  std::optional<std::string> fault_;
  bool detach_pending_ = false;
};

// --- The handlers ---------------------------------------------------------------------------

namespace {

// The size of 4096 is announced as "PacketSize=1000". The features named here must match rows of
// the table, since the client sends those packets on the strength of this reply.
std::optional<std::string> q_supported(GdbSession&, std::string_view) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", kPacketSize);  // hexadecimal, as every number here
  return "PacketSize=" + std::string(size) + ";qXfer:features:read+;vContSupported+";
}

std::optional<std::string> extended_mode(GdbSession&, std::string_view args) {
  if (!args.empty()) return kBadArguments;
  return std::string("OK");
}

// Sends the target description in pieces. The first character of the reply says whether it is the
// last piece ('l') or more follows ('m'), in which case the client asks again from a higher
// offset.
std::optional<std::string> q_xfer_features(GdbSession&, std::string_view args) {
  constexpr std::string_view kAnnex = ":target.xml:";
  if (!args.starts_with(kAnnex)) return kBadArguments;
  const auto range = pair_of(args.substr(kAnnex.size()));
  if (!range) return kBadArguments;
  const auto [offset, length] = *range;
  // An offset at or past the end gets an empty last piece; the subtraction below therefore cannot
  // wrap.
  if (offset >= kTargetXml.size()) return std::string("l");
  const std::size_t n = std::min<std::size_t>({length, kTargetXml.size() - offset, kPacketSize - 1});
  return (offset + n == kTargetXml.size() ? "l" : "m") + std::string(kTargetXml.substr(offset, n));
}

// Saying "existing process" makes GDB detach when it quits, so the run goes on, where "0" would
// make it kill the target.
std::optional<std::string> q_attached(GdbSession&, std::string_view) {
  return std::string("1");
}
std::optional<std::string> q_current_thread(GdbSession&, std::string_view) {
  return std::string("QC1");
}
// The thread list is fetched in rounds: this gives thread 1, and the "l" of the next query ends
// the list.
std::optional<std::string> q_first_thread(GdbSession&, std::string_view) {
  return std::string("m1");
}
std::optional<std::string> q_next_thread(GdbSession&, std::string_view) {
  return std::string("l");
}

// The command arrives hex-encoded after a comma and must match exactly, spaces included. Plain
// "OK" means done without output; other text is returned in hex for the client to print.
std::optional<std::string> q_monitor(GdbSession& s, std::string_view args) {
  if (!args.starts_with(",")) return kBadArguments;
  const auto bytes = from_hex(args.substr(1));
  if (!bytes) return kBadArguments;
  const std::string command(bytes->begin(), bytes->end());
  if (command == "reset" || command == "reset halt") {
    s.power_cycle();
    return std::string("OK");
  }
  if (command == "reset core") {
    s.cpu().reset_core();
    return std::string("OK");
  }
  if (command == "help") return to_hex(kMonitorHelp);  // shown as the command's output
  return to_hex("unknown monitor command '" + command + "'; monitor help lists them\n");
}

std::optional<std::string> v_cont_query(GdbSession&, std::string_view args) {
  if (!args.empty()) return kBadArguments;
  // The signal forms are listed because GDB uses vCont only when c, C, s and S are all offered.
  return std::string("vCont;c;C;s;S");
}

std::optional<std::string> v_cont(GdbSession& s, std::string_view args) {
  // ;ACTION[:THREAD]...: the first action applies (one thread). C and S carry a signal,
  // which a bare core has no use for.
  if (!args.starts_with(";") || args.size() < 2) return kBadArguments;
  // Example: ";S05:1;c" has action S. The signal "05" is checked and dropped, leaving ":1;c",
  // which is accepted and otherwise ignored, and the core steps once.
  const char action = args[1];
  std::string_view rest = args.substr(2);
  if (action == 'C' || action == 'S') {
    const std::size_t end = rest.find_first_of(":;");
    if (!number(rest.substr(0, end))) return kBadArguments;
    // Without a ':' or ';' the signal reaches to the end, and nothing remains after it.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  // Refuses trailing characters, as in ";cx", before the core is moved.
  if (!rest.empty() && rest[0] != ':' && rest[0] != ';') return kBadArguments;
  if (action == 'c' || action == 'C') {
    s.continue_run();
    return std::nullopt;
  }
  if (action == 's' || action == 'S') return s.step_once();
  return kBadArguments;
}

// cppcheck-suppress constParameter ; the packet table's one signature
std::optional<std::string> stop_reason(GdbSession& s, std::string_view args) {
  if (!args.empty()) return kBadArguments;
  return s.last_stop();
}

std::optional<std::string> read_registers(GdbSession& s, std::string_view args) {
  if (!args.empty()) return kBadArguments;
  std::string out;
  // Eight digits per register, joined without separators; the client cuts them apart by the target
  // description.
  for (int n = 0; n < CortexM3::kDebugRegisters; ++n) out += word_hex(s.cpu().debug_register(n));
  return out;
}

std::optional<std::string> write_registers(GdbSession& s, std::string_view args) {
  // Exactly all registers or nothing, which also keeps the substr calls below in range.
  if (args.size() != std::size_t{8} * CortexM3::kDebugRegisters) return kBadArguments;
  std::array<std::uint32_t, CortexM3::kDebugRegisters> v{};
  for (std::size_t n = 0; n < v.size(); ++n) {
    const auto w = word_from_hex(args.substr(8 * n, 8));
    if (!w) return kBadArguments;
    v[n] = *w;
  }
  // Written only after the whole packet has parsed, so a bad digit near the end leaves no register
  // changed.
  for (std::size_t n = 0; n < v.size(); ++n) s.cpu().set_debug_register(static_cast<int>(n), v[n]);
  return std::string("OK");
}

std::optional<std::string> read_register(GdbSession& s, std::string_view args) {
  const auto n = number(args);
  if (!n) return kBadArguments;
  // The number is hexadecimal: "p10" is register 16, xpsr.
  if (*n >= CortexM3::kDebugRegisters) return kNoAccess;
  return word_hex(s.cpu().debug_register(static_cast<int>(*n)));
}

std::optional<std::string> write_register(GdbSession& s, std::string_view args) {
  const std::size_t eq = args.find('=');
  if (eq == std::string_view::npos) return kBadArguments;
  const auto n = number(args.substr(0, eq));
  // The two sides are encoded differently: in "Pf=01010008" the register is the plain number 15,
  // the value the little-endian word 0x08000101.
  const auto v = word_from_hex(args.substr(eq + 1));
  if (!n || !v) return kBadArguments;
  if (*n >= CortexM3::kDebugRegisters) return kNoAccess;
  s.cpu().set_debug_register(static_cast<int>(*n), *v);
  return std::string("OK");
}

std::optional<std::string> read_memory(GdbSession& s, std::string_view args) {
  const auto range = pair_of(args);
  // At most 2048 bytes, whose hex fills a reply of 4096 characters. Checked before the buffer is
  // allocated, so the client's length cannot ask for a huge one.
  if (!range || range->second > kPacketSize / 2) return kBadArguments;
  std::vector<std::uint8_t> bytes(range->second);
  // Summed in 64 bits because 32 would wrap: 4 bytes at 0xfffffffc end exactly at the top of the
  // address space and pass, 8 bytes there are refused.
  if (std::uint64_t{range->first} + range->second > 0x1'0000'0000ull ||
      !s.cpu().debug_read(range->first, bytes))
    return kNoAccess;
  return to_hex(bytes);
}

std::optional<std::string> write_memory(GdbSession& s, std::string_view args) {
  const std::size_t colon = args.find(':');
  if (colon == std::string_view::npos) return kBadArguments;
  const auto range = pair_of(args.substr(0, colon));
  const auto bytes = from_hex(args.substr(colon + 1));
  // The stated length must agree with the data sent, or nothing is written.
  if (!range || !bytes || bytes->size() != range->second) return kBadArguments;
  if (std::uint64_t{range->first} + range->second > 0x1'0000'0000ull ||
      !s.cpu().debug_write(range->first, *bytes))
    return kNoAccess;
  return std::string("OK");
}

std::optional<std::string> write_memory_binary(GdbSession& s, std::string_view args) {
  const std::size_t colon = args.find(':');
  if (colon == std::string_view::npos) return kBadArguments;
  const auto range = pair_of(args.substr(0, colon));
  if (!range) return kBadArguments;
  std::vector<std::uint8_t> bytes;
  const std::string_view data = args.substr(colon + 1);
  // A '}' announces an escaped byte, sent XORed with 0x20 so that framing characters never appear
  // in the data: '}' followed by 0x03 stands for '#' (0x23).
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '}') {
      bytes.push_back(static_cast<std::uint8_t>(data[i]));
    } else {
      // An escape with nothing after it is malformed.
      if (++i == data.size()) return kBadArguments;
      bytes.push_back(static_cast<std::uint8_t>(data[i] ^ 0x20));
    }
  }
  // Compared after unescaping, as the length in the packet counts memory bytes, not transmitted
  // ones.
  if (bytes.size() != range->second) return kBadArguments;
  if (std::uint64_t{range->first} + range->second > 0x1'0000'0000ull ||
      !s.cpu().debug_write(range->first, bytes))
    return kNoAccess;
  return std::string("OK");
}

// An optional resume address: the PC is set there first.
bool resume_at(GdbSession& s, std::string_view args) {
  if (args.empty()) return true;
  const auto addr = number(args);
  if (!addr) return false;
  // Register 15 is the PC. Bit 0 marks Thumb state, the only one a Cortex-M has, and the client's
  // address comes without it.
  s.cpu().set_debug_register(15, *addr | 1);
  return true;
}

std::optional<std::string> resume(GdbSession& s, std::string_view args) {
  // The address is parsed and set before the state changes, so a bad one leaves the core halted
  // where it was.
  if (!resume_at(s, args)) return kBadArguments;
  s.continue_run();
  return std::nullopt;  // the reply is the next stop
}

std::optional<std::string> step(GdbSession& s, std::string_view args) {
  if (!resume_at(s, args)) return kBadArguments;
  return s.step_once();
}

// TYPE,ADDR,KIND for Z and z.
std::optional<std::string> set_point(GdbSession& s, std::string_view args, bool on) {
  const std::size_t comma = args.find(',');
  // The type is a single character, so the comma must be at index 1; a missing comma fails this
  // test too. Anything after KIND makes pair_of fail.
  if (comma != 1) return kBadArguments;
  const auto rest = pair_of(args.substr(2));
  if (!rest) return kBadArguments;
  const auto [addr, kind] = *rest;
  bool ok = false;
  switch (args[0]) {
    case '0':
    case '1':
      if (kind != 2 && kind != 3 && kind != 4) return kBadArguments;  // Thumb, Thumb-2 or ARM size
      // Type 1 is the protocol's hardware breakpoint and type 0 its software one; the core is told
      // which was asked for.
      ok = s.cpu().set_breakpoint(addr, args[0] == '1', on);
      break;
    case '2':
    case '3':
    case '4': {
      if (kind == 0 || kind > 4) return kBadArguments;  // a DWT comparator matches up to a word
      const auto watch = args[0] == '2'   ? CortexM3::WatchKind::Write
                         : args[0] == '3' ? CortexM3::WatchKind::Read
                                          : CortexM3::WatchKind::Access;
      ok = s.cpu().set_watchpoint(addr, kind, watch, on);
      break;
    }
    default:
      // An unknown type gets the empty reply, by which the client learns that this kind of point
      // does not exist here.
      return std::string{};  // not supported
  }
  // The core gives only success or failure, so the meaning comes from the request: an insertion
  // that fails is reported as a lack of comparators, a removal as a bad argument.
  if (!ok) return on ? kNoResource : kBadArguments;
  return std::string("OK");
}

std::optional<std::string> insert_point(GdbSession& s, std::string_view args) {
  return set_point(s, args, true);
}
std::optional<std::string> remove_point(GdbSession& s, std::string_view args) {
  return set_point(s, args, false);
}

// The one thread: 0 (any), -1 (all) or 1.
bool thread_id(std::string_view t) {
  // Compared as text, so other spellings of the same number, such as "01", are refused.
  return t == "0" || t == "-1" || t == "1";
}

std::optional<std::string> set_thread(GdbSession&, std::string_view args) {
  // The choice of thread is checked but not stored, there being only one to apply it to.
  if (args.size() < 2 || (args[0] != 'g' && args[0] != 'c') || !thread_id(args.substr(1)))
    return kBadArguments;
  return std::string("OK");
}

std::optional<std::string> thread_alive(GdbSession&, std::string_view args) {
  if (!thread_id(args)) return kBadArguments;
  return std::string("OK");
}

std::optional<std::string> detach(GdbSession& s, std::string_view args) {
  // The multiprocess form carries ";PID", which is accepted and ignored.
  if (!args.empty() && !args.starts_with(";")) return kBadArguments;
  s.detach_client();
  return std::string("OK");
}

std::optional<std::string> kill(GdbSession& s, std::string_view) {
  s.kill_run();  // throws: the run ends without a reply
  return std::nullopt;
}

}  // namespace

// The port is already listening when this returns, so a client can connect before the first
// run_until; errors from opening it pass to the caller.
GdbServer::GdbServer(CortexM3& cpu, std::uint16_t port, std::function<void()> power_cycle)
    : session_(std::make_unique<GdbSession>(cpu, port, std::move(power_cycle))) {}

// Defined here because deleting the session needs GdbSession's full definition, which only this
// source file has.
GdbServer::~GdbServer() = default;

std::uint16_t GdbServer::port() const {
  return session_->port();
}

void GdbServer::run_until(vboard::Time t) {
  session_->run_until(t);
}

}  // namespace sim::emulator
