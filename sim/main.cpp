// colorimeter-sim: the instrument's firmware on the virtual board. main only reads the command
// line and hands the machine to one front-end: a script, the terminal, the browser panel, or the
// demo.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "frontends/script.hpp"
#include "frontends/terminal.hpp"
#include "frontends/web/web.hpp"
#include "machine.hpp"
#include "scenario.hpp"

namespace {

// Exit status for a bad command line, as for a bad script line.
constexpr int kUsageError = 2;

struct Options {
  std::string script;
  std::string eeprom;
  std::string web_port;  // empty: the default port
  std::string bind = "127.0.0.1";
};

void report_problems(const vboard::Board& board) {
  for (const auto& p : board.problems.list()) std::cerr << "colorimeter-sim: board: " << p << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "colorimeter-sim: the firmware of the colour-measuring instrument on the virtual board.\n"
      "In a terminal it runs interactively at real-time pace; with --script it runs a scenario\n"
      "as fast as the host can; with --web it serves the instrument's panel to a browser; with\n"
      "none of them it runs a short demo.",
      "colorimeter-sim"};
  app.footer(std::string("\nInteractive keys:\n") + sim::kTerminalKeys + "Browser panel keys:\n" +
             sim::kWebKeys + "\nScenario commands (one a line, '#' starts a comment):\n" +
             sim::kScenarioCommands +
             "\nExit status: 0 at the scenario's end, 1 when an `until` timed out, 2 for a bad option\n"
             "or a bad script line.");
  Options opt;
  auto* script = app.add_option("--script", opt.script, "run a scenario file (- for standard input)")
                     ->type_name("FILE|-");
  app.add_option("--eeprom", opt.eeprom, "keep the EEPROM's contents in FILE (raw bytes)")->type_name("FILE");
  auto* web = app.add_option("--web", opt.web_port,
                             "serve the panel at http://127.0.0.1:PORT/ (default " +
                                 std::to_string(sim::web::kDefaultPort) + "; 0: any free port)")
                  ->expected(0, 1)
                  ->type_name("[PORT]")
                  ->check(CLI::Range(0, 65535))
                  ->excludes(script);
  app.add_option("--bind", opt.bind, "with --web: listen on ADDR instead of 127.0.0.1 (exposes the panel)")
      ->type_name("ADDR")
      ->needs(web);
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

  int rc = 0;
  if (!opt.script.empty()) {
    rc = sim::run_script(machine, opt.script);
  } else if (web->count() > 0) {
    sim::web::Options o;
    o.bind = opt.bind;
    if (!opt.web_port.empty()) o.port = std::stoi(opt.web_port);
    rc = sim::run_web(machine, o);
  } else if (isatty(STDIN_FILENO) != 0 && isatty(STDOUT_FILENO) != 0) {
    rc = sim::run_terminal(machine);
  } else {
    rc = sim::run_demo(machine);
  }
  report_problems(machine.board());
  return rc;
}
