// SHA-256 digests (OpenSSL EVP) of byte buffers and of files streamed in
// 64 KiB blocks, printed as 64 lower-case hexadecimal characters; and the
// default manifest URL.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

#include <tiv_k27/build_settings.hpp>

#include "tiv_k27_core/lookups.hpp"
#include "tiv_k27_core/manifest.hpp"

namespace tiv_k27_core::manifest {

namespace {

// Both digest functions feed one short-lived Sha256 object: set up by its constructor, given data
// through update, and ended by a single hex call. sha256_file reads through one reused buffer, so
// memory use does not grow with the file, and counts the bytes as it hashes them. Read and open
// failures come back as Result errors, while OpenSSL failures throw.
constexpr size_t kReadBlock = 65536;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One SHA-256 computation. Failures of OpenSSL itself (allocation) are not
// recoverable here and throw.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    // ctx_ is already constructed here, so a throw still frees the context although the destructor
    // of Sha256 does not run.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 initialisation failed");
  }
  void update(const void* data, size_t size) {
    // An empty view may carry a null pointer, so size 0 skips the call; the digest is then that of
    // empty input.
    if (size != 0 && EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw std::runtime_error("SHA-256 update failed");
  }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) throw std::runtime_error("SHA-256 final failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      // High half first: byte 0xAF gives "a", then "f".
      out.push_back(kHex[md[i] >> 4]);
      out.push_back(kHex[md[i] & 0x0F]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<FileDigest> sha256_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // errno is copied before the message is built, because the calls that build it may change
    // errno.
    const int err = errno;
    return fail("open " + sync::path_display(path), Error::from_errno(err).message);
  }
  // Declared before the hash object, so the descriptor is closed on the error return and also when
  // Sha256 throws.
  FdCloser closer{fd};
  Sha256 sha;
  uint64_t count = 0;
  std::vector<char> buf(kReadBlock);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<size_t>(n));
    count += static_cast<uint64_t>(n);
  }
  // The count covers the bytes actually hashed, so size and digest describe the same data even if
  // the file changes length meanwhile.
  return FileDigest{sha.hex(), count};
}

std::string sha256_bytes(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

std::string default_manifest_url() {
  if (auto value = sync::env_utf8("TIV_K27_MANIFEST_URL")) return *value;
  const std::string base = std::string(tiv_k27::kSiteOrigin) + "/social/k27-latest";
  return base + "/manifest.json";
}

}  // namespace tiv_k27_core::manifest
