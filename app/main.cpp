// Entry point of the application.
#include <csignal>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "startup/startup.hpp"

int main(int argc, char** argv) {
  // Writing to a connection the peer has closed gives an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists: the toolkit's environment.
  tiv_k27_app::shell::prepare_process_environment();
  return tiv_k27_app::startup::run_main(std::vector<std::string>(argv, argv + argc));
}
