// Test helper for the self-update tests: the names of the installed bundle and
// of the package, zip archives made with the system's zip command, and the
// sample manifest that names a package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tiv_k27_core/manifest.hpp"

namespace tiv_k27_test {

inline constexpr const char* kBundleName = "TIV Zadaz K27.app";
inline constexpr const char* kZipName = "TIV-Zadaz-K27-mac.zip";
// Where the content site serves the package.
inline constexpr const char* kZipPath = "/pkg/TIV-Zadaz-K27-mac.zip";

// Zips the contents of `stage` (paths relative to it) into `zip_file` and
// gives the archive's bytes; throws when zip fails.
std::string zip_directory(const std::filesystem::path& stage, const std::filesystem::path& zip_file);

// The sample manifest whose macOS package is kZipName, served at `zip_url`
// with `bytes` bytes and digest `sha256`; both packages carry `version`.
tiv_k27_core::manifest::K27Manifest package_manifest(const std::string& zip_url, const std::string& sha256,
                                                     std::uint64_t bytes, const std::string& version = "3.1.0");

}  // namespace tiv_k27_test
