// colorimeter-sim: the instrument's firmware on the virtual board. main only reads the command
// line and hands the machine to one front-end: a script, the terminal, the browser panel, or the
// demo.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "frontends/script.hpp"
#include "frontends/terminal.hpp"
#include "frontends/web/web.hpp"
#include "machine.hpp"
#include "scenario.hpp"

namespace {

// Exit status for a bad command line or an unusable file, as for a bad script line.
constexpr int kUsageError = sim::code(sim::Exit::Usage);

// Exit status when the image faulted (or the boot ROM refused it), as for a board problem.
constexpr int kImageFault = sim::code(sim::Exit::BoardProblem);

// The largest ELF file taken: the LPC1768's 512 KiB of flash with generous symbols and debug
// information.
constexpr std::uintmax_t kMaxImageBytes = std::uintmax_t{16} << 20;

// Ports stay text until parsing is over, so that an empty string can mean "not given" while "0"
// still means any free port. The string options refuse empty values on the command line, so an
// empty member later reads as an option left out, or as --web or --gdb without its PORT.
struct Options {
  std::string script;
  std::string eeprom;
  std::string image;
  std::string flash;
  std::string uart0;
  std::string jtag_port;
  bool stats = false;
  std::string vcd;
  std::string vcd_groups;
  std::string log;
  std::string web_port;  // empty: the default port
  std::string bind = "127.0.0.1";
  bool no_token = false;
  std::string gdb_port;  // empty: the default port
};

// The GDB server's default port: the one OpenOCD serves a board's debug probe on, so that the
// same `target remote :3333` reaches either.
constexpr std::uint16_t kDefaultGdbPort = 3333;

// The interactive front-ends' problems are printed once they have given the terminal back; any
// of them makes the exit status a board problem's.
int with_board_problems(const vboard::Board& board, int status) {
  // Any listed problem replaces the front-end's own status, even a non-zero one: a session that
  // returned 1 with one problem on the list exits as a board problem. The script and demo paths
  // return their status without passing through here.
  for (const auto& p : board.problems.list()) std::cerr << "colorimeter-sim: board: " << p << "\n";
  return board.problems.list().empty() ? status : sim::code(sim::Exit::BoardProblem);
}

// The figures go to standard output, while the messages about errors and servers go to standard
// error, so the two can be redirected apart.
void print_figures(const sim::RunFigures& f, vboard::Crp crp) {
  std::printf("stats: boot ROM: code read protection %s\n", vboard::describe(crp).c_str());
  std::printf("stats: stack peak %u of %u bytes\n", f.stack_peak, f.stack_size);
  // The counters are cast to unsigned long long because %llu demands exactly that type, and printf
  // cannot check the width of what it is passed.
  std::printf("stats: SysTick %llu invocations, mean %.1f, worst %llu instructions\n",
              static_cast<unsigned long long>(f.systick.invocations), f.systick.mean(),
              static_cast<unsigned long long>(f.systick.worst));
  std::printf("stats: I2C0 %llu invocations, mean %.1f, worst %llu instructions\n",
              static_cast<unsigned long long>(f.i2c0.invocations), f.i2c0.mean(),
              static_cast<unsigned long long>(f.i2c0.worst));
  // load() is a fraction and is scaled here: 0.125 prints as 12.50%. The instruction total comes
  // next, then the part of it that was fast-forwarded.
  std::printf("stats: CPU load in handlers %.2f%% of %llu instructions (%llu of them fast-forwarded idle)\n",
              100.0 * f.load(), static_cast<unsigned long long>(f.instructions),
              static_cast<unsigned long long>(f.fast_forwarded));
  if (f.boot_loader_bytes != 0)
    std::printf("stats: boot loader: %llu bytes from the host, busy %.1f ms of virtual time\n",
                static_cast<unsigned long long>(f.boot_loader_bytes), vboard::to_ms(f.boot_loader_busy));
}

// Prints the reason and hands back the usage status, so that a caller can refuse an input in one
// step with `return input_error(...)`.
int input_error(const std::string& what) {
  std::cerr << "colorimeter-sim: " << what << "\n";
  return kUsageError;
}

// Why the file at `path` cannot be an input (the script, the image): "" when it is a regular
// file of at most `cap` bytes. Devices and pipes are refused: a read of them need not end.
std::string unusable(const std::string& what, const std::string& path, std::uintmax_t cap) {
  namespace fs = std::filesystem;
  // The error_code overloads keep a missing or unreadable file from throwing, so the caller gets a
  // sentence that names the file.
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // exists() is false both for a missing file and for a status that could not be determined; the
  // message in ec tells the two apart. status() follows symbolic links, so a link to a regular
  // file is accepted.
  if (!fs::exists(st)) return "cannot read " + what + " '" + path + "': " + ec.message();
  if (fs::is_directory(st)) return what + " '" + path + "' is a directory";
  if (!fs::is_regular_file(st)) return what + " '" + path + "' is not a regular file";
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return "cannot read " + what + " '" + path + "': " + ec.message();
  // The cap itself is allowed: an image of exactly 16777216 bytes passes and one of 16777217 is
  // refused with both numbers in the message.
  if (size > cap)
    return what + " '" + path + "' holds " + std::to_string(size) + " bytes; " + what + "s of at most " +
           std::to_string(cap) + " are read";
  return "";
}

}  // namespace

int main(int argc, char** argv) try {
  CLI::App app{
      "colorimeter-sim: the firmware of the colour-measuring instrument on the virtual board.\n"
      "In a terminal it runs interactively at real-time pace; with --script it runs a scenario\n"
      "as fast as the host can; with --web it serves the instrument's panel to a browser; with\n"
      "none of them it runs a short demo.",
      "colorimeter-sim"};
  app.footer(std::string("\nInteractive keys:\n") + sim::kTerminalKeys + "Browser panel keys:\n" +
             sim::kWebKeys + "\nScenario commands (one a line, '#' starts a comment):\n" +
             sim::scenario_help() +
             "\nExit status: 0 at the scenario's end, 1 when an `until` timed out, 2 for a bad option,\n"
             "an unusable script, image or EEPROM file, or a bad script line, 3 when the board reported a\n"
             "problem (an unpowered peripheral, a wrong clock, an unmapped access, ...), which is\n"
             "printed as it happens, or when the image faulted or the boot ROM refused it.");
  // The options below are bound to these members by reference, and app.parse fills them in, so opt
  // has to exist before they are added and stay in place until parsing is done.
  Options opt;
  // Every value given on the command line is a word: an empty one is a mistake.
  const CLI::Validator not_empty(
      [](const std::string& value) {
        // A CLI11 validator returns its complaint, and an empty string means the value is
        // accepted.
        return value.empty() ? std::string("an empty value is not allowed") : std::string();
      },
      "");
  auto* script = app.add_option("--script", opt.script, "run a scenario file (- for standard input)")
                     ->type_name("FILE|-")
                     ->check(not_empty);
  app.add_option("--eeprom", opt.eeprom,
                 "keep the EEPROM's contents in FILE (8192 raw bytes; created when missing)")
      ->type_name("FILE")
      ->check(not_empty);
  app.add_option("--vcd", opt.vcd, "capture the board's lines over the whole run into a VCD file")
      ->type_name("FILE")
      ->check(not_empty);
  // needs() looks --vcd up by name, so that option must already have been added above.
  app.add_option("--vcd-groups", opt.vcd_groups,
                 "the lines --vcd captures: i2c, spi, gpio (default i2c,gpio)")
      ->type_name("LIST")
      ->check(not_empty)
      ->needs("--vcd");
  app.add_option("--log", opt.log,
                 "append a CSV row to FILE for every measurement, store and identification (flushed per row)")
      ->type_name("FILE")
      ->check(not_empty);
  // expected(0, 1) lets --web stand alone. An empty opt.web_port therefore does not show whether
  // the option was given; web->count() is what decides that further down. Excluding --script
  // leaves one front-end to choose.
  auto* web = app.add_option("--web", opt.web_port,
                             "serve the panel at http://127.0.0.1:PORT/ (default " +
                                 std::to_string(sim::web::kDefaultPort) + "; 0: any free port)")
                  ->expected(0, 1)
                  ->type_name("[PORT]")
                  ->check(CLI::Range(0, 65535))
                  ->excludes(script);
  app.add_option("--bind", opt.bind, "with --web: listen on ADDR instead of 127.0.0.1")
      ->type_name("ADDR")
      ->check(not_empty)
      ->needs(web);
  app.add_flag(
         "--no-token", opt.no_token,
         "with --web on a loopback address: serve the panel without its access token, to anyone and any "
         "program on this machine")
      ->needs(web);
  app.add_option("--image", opt.image,
                 "run the LPC1768 image (an ELF file such as build/lpc1768/colorimeter.elf) on the emulated "
                 "Cortex-M3 instead of the host build")
      ->type_name("ELF")
      ->check(not_empty);
  app.add_option("--flash", opt.flash,
                 "keep the chip's flash in FILE (524288 raw bytes; created erased when missing) and run the "
                 "emulated Cortex-M3 from it; with --image, the image is programmed into it first")
      ->type_name("FILE")
      ->check(not_empty);
  // The pointers to this option and the next three are kept because their need for --image or
  // --flash is an either-or, which is checked by hand after parsing.
  auto* jtag =
      app.add_option("--jtag", opt.jtag_port,
                     "with --image or --flash: serve OpenOCD's remote_bitbang JTAG at 127.0.0.1:PORT "
                     "(0: any free port)")
          ->type_name("PORT")
          ->check(CLI::Range(0, 65535));
  auto* uart0 =
      app.add_option("--uart0", opt.uart0,
                     "with --image or --flash: UART0 on a pseudo-terminal whose path is printed, for a "
                     "serial programmer when the boot loader runs (button 5 held at power-up)")
          ->type_name("pty")
          ->check(CLI::IsMember({"pty"}));
  auto* gdb =
      app.add_option("--gdb", opt.gdb_port,
                     "with --image or --flash: serve the GDB remote protocol at 127.0.0.1:PORT (default " +
                         std::to_string(kDefaultGdbPort) +
                         "; 0: any free port); the core waits at reset until the debugger continues")
          ->expected(0, 1)
          ->type_name("[PORT]")
          ->check(CLI::Range(0, 65535));
  auto* stats =
      app.add_flag("--stats", opt.stats,
                   "print the stack peak, instructions per handler invocation and the CPU load at exit");
  // CLI11 takes `--web ""` for a --web without its PORT (and so for --gdb): an empty value is
  // refused here as on every other option.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    for (const std::string_view name : {"--web", "--gdb"}) {
      // Both spellings are caught: `--web=` leaves just "=" after the name, and `--web ""` is
      // followed by an empty word. `--web=8080` leaves "=8080" and passes, and a bare --web at the
      // end of the line passes because of the i + 1 < argc test, which also guards the read of the
      // next word.
      const bool empty = (arg.starts_with(name) && arg.substr(name.size()) == "=") ||
                         (arg == name && i + 1 < argc && *argv[i + 1] == '\0');
      if (!empty) continue;
      std::cerr << "colorimeter-sim: " << name
                << ": an empty value is not allowed\nRun with --help for the options.\n";
      return kUsageError;
    }
  }
  try {
    // CallForHelp derives from ParseError, so its handler must come first; the other way round,
    // --help would be reported as a bad option. app.exit prints the help and gives its exit
    // status.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "colorimeter-sim: " << e.what() << "\nRun with --help for the options.\n";
    return kUsageError;
  }
  // The options of the emulated chip need it: an image or a flash file.
  for (const CLI::Option* o :
       {static_cast<const CLI::Option*>(gdb), static_cast<const CLI::Option*>(stats),
        static_cast<const CLI::Option*>(uart0), static_cast<const CLI::Option*>(jtag)}) {
    // An option passes if it was not used or if either source for the chip was named, so `--flash
    // FILE --stats` is accepted and `--stats` alone is refused.
    if (o->count() == 0 || !opt.image.empty() || !opt.flash.empty()) continue;
    std::cerr << "colorimeter-sim: " << o->get_name()
              << " requires --image or --flash\nRun with --help for the options.\n";
    return kUsageError;
  }

  // Every input is checked before anything runs.
  std::ifstream script_file;
  // For "-" the stream stays unopened, and std::cin is passed to run_script instead.
  if (!opt.script.empty() && opt.script != "-") {
    if (const auto why = unusable("script", opt.script, sim::kMaxScriptBytes); !why.empty())
      return input_error(why);
    script_file.open(opt.script, std::ios::binary);
    // The checks on type and size do not prove that the file may be read, so opening it can still
    // fail here.
    if (!script_file) return input_error("cannot read script '" + opt.script + "'");
  }
  if (!opt.image.empty()) {
    if (const auto why = unusable("image", opt.image, kMaxImageBytes); !why.empty()) return input_error(why);
  }
  // Declared outside the try so that the machine lives until main ends. Each handler below
  // returns, so past them the pointer is set.
  std::unique_ptr<sim::Machine> owned;
  try {
    std::optional<std::uint16_t> gdb_port;
    // No value means no GDB server, which differs from port 0, any free port: without --gdb this
    // stays empty, `--gdb` gives 3333 and `--gdb 0` gives 0. The range check on the option keeps
    // the cast to 16 bits from losing anything.
    if (gdb->count() > 0)
      gdb_port = opt.gdb_port.empty() ? kDefaultGdbPort : static_cast<std::uint16_t>(std::stoi(opt.gdb_port));
    // Either --image or --flash selects the emulated chip; with neither, the default constructor
    // gives the host build.
    owned = opt.image.empty() && opt.flash.empty()
                ? std::make_unique<sim::Machine>()
                : std::make_unique<sim::Machine>(sim::Machine::Chip{
                      opt.image, opt.flash, gdb_port, !opt.uart0.empty(),
                      opt.jtag_port.empty() ? std::nullopt
                                            : std::optional<std::uint16_t>(std::stoi(opt.jtag_port))});
  } catch (const sim::ImageFault& e) {
    // The fault here came while the machine was being set up, so no front-end has started. A fault
    // during the run is caught separately below.
    std::cerr << "colorimeter-sim: " << e.what() << "\n";
    return kImageFault;
  } catch (const std::system_error& e) {
    return input_error(std::string(gdb->count() > 0    ? "--gdb: "
                                   : jtag->count() > 0 ? "--jtag: "
                                                       : "--uart0: ") +
                       e.what());
  } catch (const std::invalid_argument& e) {
    return input_error(std::string("--flash: ") + e.what());
  }
  // A port of 0 from the machine means there is no server. The number printed is the one in use,
  // which is how the user learns it after asking for any free port.
  if (owned->gdb_port() != 0)
    std::cerr << "colorimeter-sim: GDB server on 127.0.0.1:" << owned->gdb_port()
              << "; the core is halted at reset until the debugger continues" << std::endl;
  if (owned->jtag_port() != 0)
    std::cerr << "colorimeter-sim: JTAG (remote_bitbang) on 127.0.0.1:" << owned->jtag_port() << std::endl;
  if (!owned->uart0_path().empty())
    std::cerr << "colorimeter-sim: UART0 on " << owned->uart0_path() << std::endl;
  sim::Machine& machine = *owned;
  if (const vboard::Crp crp = machine.code_read_protection(); crp != vboard::Crp::None)
    std::cerr << "colorimeter-sim: boot ROM: the image's code read protection is " << vboard::describe(crp)
              << "\n";
  if (!opt.eeprom.empty()) {
    // use_image answers with the reason for a failure, and an empty string means success. It comes
    // before the front-end starts, so the firmware runs with the file's contents from the
    // beginning.
    const std::string why = machine.board().eeprom.use_image(opt.eeprom, "colorimeter-sim");
    if (!why.empty()) return input_error("--eeprom: " + why);
  }
  if (!opt.vcd.empty()) {
    const auto groups =
        opt.vcd_groups.empty() ? vboard::Vcd::kDefaultGroups : vboard::Vcd::parse_groups(opt.vcd_groups);
    if (!groups) return input_error("--vcd-groups: '" + opt.vcd_groups + "' is not a list of i2c, spi, gpio");
    std::string why;
    // The capture begins before a front-end runs the machine and is closed after it returns, so it
    // spans the run.
    if (!machine.board().start_vcd(opt.vcd, *groups, why)) return input_error("--vcd: " + why);
  }

  if (!opt.log.empty()) {
    std::string why;
    // For "-", open() returns true even when the header could not be written; that failure is kept
    // in file_ok() and turns up in the check at the end.
    if (!machine.start_log().open(opt.log, why)) return input_error("--log: " + why);
  }

  // The lambda turns each front-end's return into rc instead of leaving main, so that the figures,
  // the closing of the capture and finished() still follow, also after an image fault.
  const int rc = [&] {
    try {
      if (opt.script == "-") return sim::run_script(machine, std::cin, "<stdin>");
      if (!opt.script.empty()) return sim::run_script(machine, script_file, opt.script);
      if (web->count() > 0) {
        sim::web::Options o;
        o.bind = opt.bind;
        // The token may be dropped only where the panel stays within this machine. The refusal
        // becomes rc like any other result, so the steps after the lambda still run.
        if (opt.no_token && !sim::web::is_loopback(opt.bind))
          return input_error("--no-token: only on a loopback address; beyond it the panel needs its token");
        o.token = !opt.no_token;
        // Without a PORT, o.port keeps the default that the web options start with.
        if (!opt.web_port.empty()) o.port = std::stoi(opt.web_port);
        return with_board_problems(machine.board(), sim::run_web(machine, o));
      }
      // Both ends must be a terminal; with input or output redirected, the demo runs instead.
      if (isatty(STDIN_FILENO) != 0 && isatty(STDOUT_FILENO) != 0)
        return with_board_problems(machine.board(), sim::run_terminal(machine));  // terminal restored by now
      return sim::run_demo(machine);
    } catch (const sim::ImageFault& e) {
      // Standard output is flushed first so that what the run already printed appears ahead of the
      // fault message on standard error.
      std::cout << std::flush;
      std::cerr << "colorimeter-sim: image stopped: " << e.what() << "\n";
      return kImageFault;
    }
  }();
  // value() throws when there are no figures; the check after parsing lets --stats through only
  // with an emulated chip.
  if (opt.stats) print_figures(machine.figures().value(), machine.code_read_protection());
  const int status = [&] {
    // The capture's held-back changes go out now, so that a failed write is reported.
    if (!machine.board().stop_vcd()) {
      std::cerr << "colorimeter-sim: --vcd: writing " << opt.vcd << " failed\n";
      // A failed write turns only a clean 0 into 2. A scenario that ended with 1 for a timed-out
      // `until` keeps its 1, as the earlier result says more about the run.
      return rc == 0 ? kUsageError : rc;
    }
    // log() is null unless start_log() was called. file_ok() stays false once a write has failed,
    // so a failure early in the run is still seen here.
    if (machine.log() != nullptr && !machine.log()->file_ok()) {
      std::cerr << "colorimeter-sim: --log: writing " << opt.log << " failed\n";
      return rc == 0 ? kUsageError : rc;
    }
    return rc;
  }();
  // Told last, because the status is settled only after the capture and the log have been checked.
  machine.finished(status);
  return status;
} catch (const std::exception& e) {  // nothing may escape main: say what failed
  // This handler belongs to main's function-level try: the locals, the machine among them, are
  // already destroyed, so only the exception's own text can be used.
  std::cerr << "colorimeter-sim: " << e.what() << "\n";
  return kUsageError;
}
