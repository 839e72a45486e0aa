// The firmware compiled for the host, in a context (a stack) of its own that never runs at the
// same time as the caller: it runs only inside run_until(), up to the requested virtual time,
// and is parked there in between, so everything is deterministic. Only one may exist at a time.
//
// The two contexts take turns on the caller's thread (swapcontext): a hand-over costs no
// system call's wait and no wake-up by the kernel's scheduler, which on a busy machine can take
// milliseconds for a second thread.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <stdexcept>
#include <type_traits>

#include <sys/mman.h>
#include <ucontext.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "app/app.hpp"
#include "chip/host/host_cpu.hpp"
#include "drivers/knop.hpp"
#include "runner.hpp"
#include "startup/host/startup_host.hpp"

namespace sim {

namespace {

// The 32-bit word of a firmware global of the host build (a float's bits).
template <auto& V>
std::uint32_t word() {
  return std::bit_cast<std::uint32_t>(static_cast<std::remove_cvref_t<decltype(V)>>(V));
}

struct Global {
  std::string_view name;  // as the image's symbol table names it
  std::uint32_t (*read)();
};

// The globals a front-end, the log or a tool reads: the measurement, the selected record, the
// buttons' pending events.
constexpr std::array kGlobals = {
    Global{"Data_Green", word<Data_Green>},
    Global{"Data_Red", word<Data_Red>},
    Global{"Data_Blue", word<Data_Blue>},
    Global{"Data_Clear", word<Data_Clear>},
    Global{"x", word<x>},
    Global{"y", word<y>},
    Global{"C", word<C>},
    Global{"Data_valid", word<Data_valid>},
    Global{"num_Color", word<num_Color>},
    Global{"addr_mem_i2C", word<addr_mem_i2C>},
    Global{"C_white", word<C_white>},
    Global{"c", word<c>},
    Global{"flagn_kn0", word<flagn_kn0>},
    Global{"flagn_kn1", word<flagn_kn1>},
    Global{"flagn_kn2", word<flagn_kn2>},
    Global{"flagn_kn3", word<flagn_kn3>},
    Global{"flagn_kn4", word<flagn_kn4>},
    Global{"flagn_kn5", word<flagn_kn5>},
};

// AddressSanitizer follows the switches between stacks when told of them.
#if defined(__SANITIZE_ADDRESS__)
void start_switch(void** save, const void* bottom, std::size_t size) {
  __sanitizer_start_switch_fiber(save, bottom, size);
}
void finish_switch(void* save, const void** bottom, std::size_t* size) {
  __sanitizer_finish_switch_fiber(save, bottom, size);
}
#else
void start_switch(void**, const void*, std::size_t) {}
void finish_switch(void*, const void**, std::size_t*) {}
#endif

// A stack and a context to run a function on, switched to and from explicitly.
class Fiber {
 public:
  explicit Fiber(void (*entry)())
      : stack_(mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0)) {
    if (stack_ == MAP_FAILED) throw std::runtime_error("firmware context: no memory for its stack");
    mprotect(stack_, kGuard, PROT_NONE);  // an overflow faults instead of writing below
    getcontext(&fiber_);
    fiber_.uc_stack.ss_sp = stack_;
    fiber_.uc_stack.ss_size = kStackSize;
    fiber_.uc_link = nullptr;
    makecontext(&fiber_, entry, 0);
  }
  ~Fiber() { munmap(stack_, kStackSize); }
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // From the caller: runs the fiber until it switches back.
  void enter() {
    void* fake = nullptr;
    start_switch(&fake, stack_, kStackSize);
    swapcontext(&caller_, &fiber_);
    finish_switch(fake, nullptr, nullptr);
  }
  // From the fiber: back to the caller, until the next enter().
  void leave() {
    void* fake = nullptr;
    start_switch(&fake, caller_bottom_, caller_size_);
    swapcontext(&fiber_, &caller_);
    finish_switch(fake, &caller_bottom_, &caller_size_);
  }
  // At the fiber's start: where the caller's stack is, for the sanitizer.
  void arrived() { finish_switch(nullptr, &caller_bottom_, &caller_size_); }
  // The fiber's last word: back to the caller for good.
  [[noreturn]] void finish() {
    start_switch(nullptr, caller_bottom_, caller_size_);
    setcontext(&caller_);
    std::abort();
  }

 private:
  static constexpr std::size_t kStackSize = 8u << 20;  // as a thread's
  static constexpr std::size_t kGuard = 64u << 10;
  void* stack_ = nullptr;
  ucontext_t caller_{}, fiber_{};
  const void* caller_bottom_ = nullptr;
  std::size_t caller_size_ = 0;
};

// Thrown inside the firmware's context to unwind it: power cycle or end of the machine.
struct PowerCycle {};
struct Shutdown {};

bool g_native_exists = false;
class NativeRunner;
NativeRunner* g_native = nullptr;  // the fiber's entry takes no argument

class NativeRunner final : public Runner {
 public:
  explicit NativeRunner(vboard::Board& board) : board_(board) {
    if (g_native_exists) throw std::logic_error("only one Machine at a time");
    g_native_exists = true;
    auto& cpu = hostcpu::cpu();
    cpu.attach(&board_, hoststartup::vectors(), hoststartup::vector_count());
    cpu.stop_at = 0;
    cpu.at_stop = [this] { park(); };
    g_native = this;
    fiber_.enter();  // the firmware parks at reset
  }

  ~NativeRunner() override {
    command_ = Command::Shutdown;
    fiber_.enter();
    g_native = nullptr;
    auto& cpu = hostcpu::cpu();
    cpu.at_stop = nullptr;
    cpu.stop_at = vboard::kNever;
    g_native_exists = false;
  }
  NativeRunner(const NativeRunner&) = delete;
  NativeRunner& operator=(const NativeRunner&) = delete;

  void run_until(vboard::Time t) override {
    hostcpu::cpu().stop_at = t;
    command_ = Command::Run;
    fiber_.enter();
  }

  bool run_until(const std::function<bool()>& done, vboard::Time end, vboard::Time step) override {
    bool met = false;
    watch_ = [&] {
      met = done();
      return met || board_.now() >= end;
    };
    watch_step_ = step;
    watch_end_ = end;
    if (const vboard::Time t = std::min(end, board_.now() + step); t > board_.now()) run_until(t);
    watch_ = nullptr;
    return met;
  }

  void call(const std::function<void()>& fn) override {
    // A handler that never returns would keep the call waiting: a second is far past any of them.
    const vboard::Time end = board_.now() + vboard::kCyclesPerSecond;
    while (hostcpu::cpu().current_priority() != vboard::Core::kThreadPriority) {
      if (board_.now() >= end) throw std::logic_error("call: the firmware did not return to thread mode");
      run_until(board_.now() + vboard::kCyclesPerUs);
    }
    call_ = fn;
    command_ = Command::Call;
    fiber_.enter();
    call_ = nullptr;
  }

  [[nodiscard]] std::optional<std::uint32_t> global(std::string_view name, std::uint32_t index) override {
    if (index != 0) return std::nullopt;  // none of them is an array
    for (const Global& g : kGlobals)
      if (g.name == name) return g.read();
    return std::nullopt;
  }

  void power_cycle() override {
    command_ = Command::PowerCycle;
    fiber_.enter();  // parked again at the new reset, no time has passed
  }

  // NVIC and SysTick from reset, and the firmware's context unwinds to its reset entry as at a
  // power cycle; the rest of the board keeps its state.
  void reset_core() override {
    board_.core.reset();
    power_cycle();
  }

 private:
  enum class Command { Run, Call, PowerCycle, Shutdown };

  // Firmware side: hand control back, wait for the next command.
  void park() {
    auto& cpu = hostcpu::cpu();
    board_.sync();
    if (watch_ && !watch_()) {
      cpu.stop_at = std::min(watch_end_, board_.now() + watch_step_);
      return;
    }
    for (;;) {
      fiber_.leave();
      if (command_ == Command::PowerCycle) throw PowerCycle{};
      if (command_ == Command::Shutdown) throw Shutdown{};
      if (command_ != Command::Call) return;
      const vboard::Time stop = cpu.stop_at;
      cpu.stop_at = vboard::kNever;  // the call runs to its end
      call_();
      cpu.stop_at = stop < board_.now() ? board_.now() : stop;
    }
  }

  static void firmware_entry() {
    NativeRunner& self = *g_native;
    self.fiber_.arrived();
    self.firmware_main();
    self.fiber_.finish();
  }

  void firmware_main() {
    try {
      // Parked at reset until the first command; a power cycle before any time has passed finds
      // the chip still at reset and parks again.
      for (;;) {
        try {
          park();
          break;
        } catch (const PowerCycle&) {
          command_ = Command::Run;
        }
      }
      for (;;) {
        try {
          hostcpu::cpu().reset();
          if (isp_)
            for (;;) hostcpu::cpu().relax();  // the boot loader waits for a host on UART0
          hoststartup::reset_entry();
          for (;;) hostcpu::cpu().relax();  // main returned: nothing more runs
        } catch (const PowerCycle&) {
          command_ = Command::Run;
        }
      }
    } catch (const Shutdown&) {
    }
  }

  vboard::Board& board_;
  Fiber fiber_{&NativeRunner::firmware_entry};
  Command command_ = Command::Run;
  std::function<void()> call_;
  // Checked in the firmware's own context at each stop while run_until(done, ...) runs, so that
  // the caller is woken only when the condition holds or the limit has passed.
  std::function<bool()> watch_;
  vboard::Time watch_step_ = 0;
  vboard::Time watch_end_ = 0;
};

}  // namespace

std::unique_ptr<Runner> native_runner(vboard::Board& board) {
  return std::make_unique<NativeRunner>(board);
}

}  // namespace sim
