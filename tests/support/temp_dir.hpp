// Test helpers: a temporary directory removed with its contents when the
// owner goes out of scope, and a bounded poll for conditions reached by other
// threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tiv_k27_test {

class TempDir {
 public:
  // Creates a new empty directory under the system's temporary directory,
  // named "<prefix>-<random>".
  explicit TempDir(const std::string& prefix = "tiv-k27-test");
  ~TempDir();  // removes the directory and everything in it; errors ignored
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Calls `pred` every `interval` until it returns true or `timeout` has
// passed; returns the last result (true as soon as the condition held).
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(5));

// Reads a whole file as bytes ("" when it cannot be read) and writes one,
// creating missing parent directories; small conveniences for fixtures.
std::string read_file_bytes(const std::filesystem::path& file);
void write_file_bytes(const std::filesystem::path& file, const std::string& bytes);

// The entries of a directory, sorted; empty when it cannot be read.
std::vector<std::filesystem::path> list_dir(const std::filesystem::path& dir);

}  // namespace tiv_k27_test
