// The GDB server's framing without a socket: bytes in as a client sends them, packets and
// acknowledgements out.
#include "sim/emulator/gdb_framing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using sim::emulator::GdbFraming;

TEST(GdbFraming, PacketsAreAcknowledgedAndABadChecksumIsRefused) {
  struct Case {
    const char* bytes;
    const char* packet;  // nullptr: none yet
    const char* output;
  };
  const Case kCases[] = {
      {"$g#67", "g", "+"},       {"+$g#67", "g", "+"},  // the client's ack of our reply: dropped
      {"$g#68", nullptr, "-"},                          // bad checksum: sent again, please
      {"$g#6", nullptr, ""},                            // not whole yet
      {"$m0,4#fd", "m0,4", "+"},                        //
      {"noise$?#3f", "?", "+"},                         // stray bytes before it
  };
  for (const Case& c : kCases) {
    GdbFraming f(4096);
    f.feed(c.bytes);
    const auto p = f.next();
    EXPECT_EQ(p.has_value(), c.packet != nullptr) << c.bytes;
    if (p && c.packet) {
      EXPECT_EQ(*p, c.packet) << c.bytes;
    }
    EXPECT_EQ(f.take_output(), c.output) << c.bytes;
  }
}

TEST(GdbFraming, ANakIsAnsweredWithTheLastReplyAgain) {
  GdbFraming f(4096);
  const std::string reply = f.frame("QC1");
  EXPECT_EQ(reply, "$QC1#c5");
  f.feed("-");
  EXPECT_FALSE(f.next());
  EXPECT_EQ(f.take_output(), reply);
  f.set_no_ack();  // no resends (and no acks) once acknowledgements are off
  f.feed("-$g#67");
  EXPECT_EQ(f.next(), "g");
  EXPECT_EQ(f.take_output(), "");
}

TEST(GdbFraming, AnInterruptIsKeptWhereverItArrives) {
  const char* const kStreams[] = {
      "\x03",          // alone
      "junk\x03junk",  // among stray bytes
      "$c#63\x03",     // behind a packet not yet taken
      "\x03$c#63",     // before one
  };
  for (const char* bytes : kStreams) {
    GdbFraming f(4096);
    f.feed(bytes);
    (void)f.next();
    EXPECT_TRUE(f.take_interrupt()) << bytes;
    EXPECT_FALSE(f.take_interrupt()) << bytes;  // taken once
  }
  GdbFraming f(4096);
  f.feed("$X0,1:\x03#22");  // a binary write's 0x03 is data, not an interrupt
  EXPECT_FALSE(f.take_interrupt());
  EXPECT_EQ(f.next(), std::string("X0,1:\x03"));
}

TEST(GdbFraming, StrayBytesGoInOneStepAndAnEndlessPacketIsDropped) {
  GdbFraming f(16);
  f.feed(std::string(1 << 20, 'x'));
  EXPECT_FALSE(f.next());
  f.feed("$?#3f");
  EXPECT_EQ(f.next(), "?");
  f.feed("$" + std::string(100, 'm'));  // longer than twice the packet size without its end
  EXPECT_FALSE(f.next());
  EXPECT_EQ(f.take_output(), "+" + std::string("+$E01#a6"));
  f.feed("$g#67");
  EXPECT_EQ(f.next(), "g");
}

}  // namespace
