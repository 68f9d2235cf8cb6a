// Pieces of the self-update tests: zip archives and the package manifest.
#include "support/update_fixture.hpp"

#include <stdexcept>

#include "support/manifest_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tiv_k27_core/self_update.hpp"

namespace tiv_k27_test {

std::string zip_directory(const std::filesystem::path& stage, const std::filesystem::path& zip_file) {
  // The paths go in as $1 and $2 ("sh" fills $0), so the shell does not split them at spaces. cd
  // runs first to make entry names relative, which means a relative zip_file is resolved inside
  // stage.
  auto rc = tiv_k27_core::sync::run_command(
      {"/bin/sh", "-c", "cd \"$1\" && zip -qr \"$2\" .", "sh", stage.native(), zip_file.native()});
  if (!rc || !rc->success()) throw std::runtime_error("zip failed");
  return read_file_bytes(zip_file);
}

tiv_k27_core::manifest::K27Manifest package_manifest(const std::string& zip_url, const std::string& sha256,
                                                     std::uint64_t bytes, const std::string& version) {
  auto m = sample_manifest();
  m.mac.version = version;
  m.mac.filename = kZipName;
  m.mac.url = zip_url;
  m.mac.bytes = bytes;
  m.mac.sha256 = sha256;
  // The PC package takes only the version; its file name, URL and digest stay those of
  // sample_manifest.
  m.pc.version = version;
  return m;
}

}  // namespace tiv_k27_test
