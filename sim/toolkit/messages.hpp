// How every reader of the simulator's inputs words its refusals: a bad word or line is quoted
// with at most kQuotedChars of it, and a list of problems shows its first kProblemsShown and then
// how many more there were, so that a huge bad input gives a short answer.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace sim {

inline constexpr std::size_t kQuotedChars = 80;
inline constexpr std::size_t kProblemsShown = 20;

// 'text' between single quotes, at most kQuotedChars of it and then "...", a byte that is not
// printable ASCII as \xNN (four of the characters).
[[nodiscard]] inline std::string quote(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  for (; i < text.size() && out.size() < kQuotedChars; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return "'" + out + (i < text.size() ? "...'" : "'");
}

// Prints problems as they come, the first kProblemsShown of them; finish() says how many more.
class ProblemReport {
 public:
  ProblemReport(std::ostream& out, std::string prefix) : out_(out), prefix_(std::move(prefix)) {}
  void add(const std::string& where, const std::string& message) {
    if (count_++ < kProblemsShown) out_ << where << message << "\n";
  }
  // "PREFIX: N more problems" when some were not shown.
  void finish() {
    if (count_ > kProblemsShown) out_ << prefix_ << ": " << count_ - kProblemsShown << " more problems\n";
  }
  [[nodiscard]] std::size_t count() const { return count_; }

 private:
  std::ostream& out_;
  std::string prefix_;
  std::size_t count_ = 0;
};

}  // namespace sim
