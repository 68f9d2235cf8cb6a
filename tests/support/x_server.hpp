// Test helper: an Xvfb server of the test's own, which names its display
// through a pipe (-displayfd), so parallel tests never pick the same number.
//
// Starting and stopping are serialised across every test process of this
// machine with one file lock. Without it a server that is shutting down can
// unlink the socket file of a new server that has just taken the same
// display number: clients that connect by the socket's path (WebKit's
// sandboxed web process) then find no display while the others still do.
//
//   tiv_k27_test::XServer x;
//   std::string why;
//   if (!x.start(*find_program("Xvfb"), dir / "xvfb", 1600, 1000, why)) FAIL() << why;
//   env["DISPLAY"] = x.display();
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.hpp"

namespace tiv_k27_test {

class XServer {
 public:
  XServer() = default;
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Starts the server with one screen of width × height × 24 and waits (at
  // most 15 s) until it names its display; `why` says what failed.
  bool start(const std::string& program, const std::filesystem::path& output_dir, int width, int height,
             std::string& why);
  // ":N" once started.
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

}  // namespace tiv_k27_test
