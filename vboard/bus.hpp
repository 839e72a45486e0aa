// The board's address space: each model is a Device reached by bus address with an access of a
// given width. Accesses outside every device, and other misuse the models detect, are reported.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

class Device {
 public:
  virtual ~Device() = default;
  // `offset` from the device's base; `width` 1, 2 or 4 bytes.
  virtual std::uint32_t read(std::uint32_t offset, unsigned width) = 0;
  virtual void write(std::uint32_t offset, unsigned width, std::uint32_t value) = 0;
};

// Problems the board saw: wrong clock set-up, unpowered peripherals, unmapped accesses, ...
class Problems {
 public:
  void report(std::string_view what) {
    if (muted_ || list_.size() >= kMax) return;
    list_.emplace_back(what);
    if (on_report) on_report(list_.back());
  }
  // Called with each problem as it is reported (the first kMax of them).
  std::function<void(const std::string&)> on_report;
  [[nodiscard]] const std::vector<std::string>& list() const { return list_; }
  void clear() { list_.clear(); }
  // While a debugger reads or writes registers: what it does is never the firmware's problem.
  class Muted {
   public:
    explicit Muted(Problems& p) : p_(p), was_(p.muted_) { p.muted_ = true; }
    ~Muted() { p_.muted_ = was_; }
    Muted(const Muted&) = delete;
    Muted& operator=(const Muted&) = delete;

   private:
    Problems& p_;
    bool was_;
  };

 private:
  bool muted_ = false;
  static constexpr std::size_t kMax = 64;
  std::vector<std::string> list_;
};

class Ssp;

class Bus {
 public:
  explicit Bus(Problems& problems) : problems_(problems) {}
  void map(std::uint32_t base, std::uint32_t size, Device& device) {
    regions_.push_back({base, size, &device});
  }
  // The display's SSP: looked up first and called directly, as pixels make most accesses.
  void map_ssp(std::uint32_t base, std::uint32_t size, Ssp& ssp);

  [[nodiscard]] std::uint32_t read(std::uint32_t addr, unsigned width);
  // Whether a device answers at `addr`.
  [[nodiscard]] bool maps(std::uint32_t addr) const {
    if (addr - ssp_base_ < ssp_size_) return true;
    for (const Region& r : regions_)
      if (addr - r.base < r.size) return true;
    return false;
  }
  void write(std::uint32_t addr, unsigned width, std::uint32_t value);

 private:
  struct Region {
    std::uint32_t base;
    std::uint32_t size;
    Device* device;
  };
  Region* find(std::uint32_t addr);
  [[gnu::noinline]] void write_elsewhere(std::uint32_t addr, unsigned width, std::uint32_t value);
  [[gnu::cold, gnu::noinline]] void unmapped(const char* access, std::uint32_t addr);

  Problems& problems_;
  Ssp* ssp_ = nullptr;
  std::uint32_t ssp_base_ = 0, ssp_size_ = 0;
  std::vector<Region> regions_;
  std::size_t last_ = 0;  // the region of the latest access: accesses come in runs
};

}  // namespace vboard
