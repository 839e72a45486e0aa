// colorimeter-sim: the instrument's firmware on the virtual board. main only reads the command
// line and hands the machine to one front-end: a script, the terminal, or the demo.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "frontends/script.hpp"
#include "frontends/terminal.hpp"
#include "machine.hpp"
#include "scenario.hpp"

namespace {

// Exit status for a bad command line, as for a bad script line.
constexpr int kUsageError = 2;

struct Options {
  std::string script;
  std::string eeprom;
  std::string vcd;
  std::string vcd_groups;
};

void report_problems(const vboard::Board& board) {
  for (const auto& p : board.problems.list()) std::cerr << "colorimeter-sim: board: " << p << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "colorimeter-sim: the firmware of the colour-measuring instrument on the virtual board.\n"
      "In a terminal it runs interactively at real-time pace; with --script it runs a scenario\n"
      "as fast as the host can; with neither it runs a short demo.",
      "colorimeter-sim"};
  app.footer(std::string("\nInteractive keys:\n") + sim::kTerminalKeys +
             "\nScenario commands (one a line, '#' starts a comment):\n" + sim::kScenarioCommands +
             "\nExit status: 0 at the scenario's end, 1 when an `until` timed out, 2 for a bad option\n"
             "or a bad script line.");
  Options opt;
  app.add_option("--script", opt.script, "run a scenario file (- for standard input)")->type_name("FILE|-");
  app.add_option("--eeprom", opt.eeprom, "keep the EEPROM's contents in FILE (raw bytes)")->type_name("FILE");
  app.add_option("--vcd", opt.vcd, "capture the board's lines over the whole run into a VCD file")
      ->type_name("FILE");
  app.add_option("--vcd-groups", opt.vcd_groups,
                 "the lines --vcd captures: i2c, spi, gpio (default i2c,gpio)")
      ->type_name("LIST")
      ->needs("--vcd");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "colorimeter-sim: " << e.what() << "\nRun with --help for the options.\n";
    return kUsageError;
  }

  sim::Machine machine;
  if (!opt.eeprom.empty()) machine.board().eeprom.use_image(opt.eeprom);
  if (!opt.vcd.empty()) {
    const auto groups =
        opt.vcd_groups.empty() ? vboard::Vcd::kDefaultGroups : vboard::Vcd::parse_groups(opt.vcd_groups);
    std::string error;
    if (!groups) {
      std::cerr << "colorimeter-sim: --vcd-groups: '" << opt.vcd_groups
                << "' is not a list of i2c, spi, gpio\n";
      return kUsageError;
    }
    if (!machine.board().start_vcd(opt.vcd, *groups, error)) {
      std::cerr << "colorimeter-sim: --vcd: " << error << "\n";
      return kUsageError;
    }
  }

  int rc = 0;
  if (!opt.script.empty())
    rc = sim::run_script(machine, opt.script);
  else if (isatty(STDIN_FILENO) != 0 && isatty(STDOUT_FILENO) != 0)
    rc = sim::run_terminal(machine);
  else
    rc = sim::run_demo(machine);
  if (!machine.board().stop_vcd()) {
    std::cerr << "colorimeter-sim: writing the VCD file failed\n";
    rc = rc == 0 ? 1 : rc;
  }
  report_problems(machine.board());
  return rc;
}
