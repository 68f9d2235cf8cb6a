// Prints the SHA-256 digest of one file as sha256_file computes it, in the
// layout of sha256sum ("<digest>  <path>"), for whole-process comparisons with
// other digest commands.
#include <cstdio>

#include "tiv_k27_core/manifest.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argc > 0 ? argv[0] : "k27_sha256");
    return 2;
  }
  auto digest = tiv_k27_core::manifest::sha256_file(argv[1]);
  if (!digest) {
    const auto& error = digest.error();
    std::fprintf(stderr, "k27_sha256: %s%s%s\n", error.message.c_str(), error.cause ? ": " : "",
                 error.cause ? error.cause->c_str() : "");
    return 1;
  }
  std::printf("%s  %s\n", digest->sha256.c_str(), argv[1]);
  return 0;
}
