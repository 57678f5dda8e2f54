/*
 * Computes a file's SHA-256 with OpenSSL and compares it with an expected digest, ignoring letter
 * case. VerdictCache puts a per-path memory in front of that check: a stat key decides whether a
 * stored digest still applies, and the hashing runs outside the lock so other callers are not held
 * up for seconds.
 */
#include "models/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <cerrno>
#include <cctype>
#include <memory>
#include <vector>

namespace models {

namespace {

// One second in nanoseconds: how far in the past both time stamps must lie before a digest is
// stored.
constexpr int64_t kSettleNs = 1000000000;

bool EqualFoldHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<std::string> FileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  FdCloser closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error::New("sha256: init failed");
  }
  // Reading 64 KiB at a time keeps memory fixed even for a file near a gigabyte; EINTR retries the
  // read, and any other read error ends with a path error.
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", path, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &mdLen) != 1) return base::Error::New("sha256: final failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(mdLen * 2);
  // High nibble first: byte 0xA3 gives "a3", so SHA-256's 32 bytes give 64 digits.
  for (unsigned int i = 0; i < mdLen; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

bool FileOK(const std::string& path, std::string_view expected) {
  auto sum = FileSHA256(path);
  return sum.ok() && EqualFoldHex(*sum, expected);
}

VerdictCache::Key VerdictCache::KeyOf(const struct stat& st) {
  // Each time becomes one nanosecond count (5 s and 20 ns give 5000000020), so the defaulted ==
  // compares the whole key at once.
  return Key{st.st_dev, st.st_ino, st.st_size,
             int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
             int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

bool VerdictCache::FileOK(const std::string& path, std::string_view expected) {
  struct stat before;
  // A missing or non-regular file is false, with no hashing and no cache entry.
  if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
  Key key = KeyOf(before);
  // A file changed within the last moments may change again inside the same
  // time-stamp tick without its key moving; such a file is hashed every time
  // until it has been quiet for a while.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  bool settled = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - key.ctimeNs > kSettleNs &&
                 int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - key.mtimeNs > kSettleNs;
  {
    std::lock_guard lock(mu_);
    auto it = byPath_.find(path);
    // The stored digest is compared with this call's expected value, so one verdict answers for
    // any expected digest.
    if (it != byPath_.end() && it->second.key == key) return EqualFoldHex(it->second.digest, expected);
  }
  // Hash with no lock held: this can take seconds.
  auto sum = FileSHA256(path);
  if (!sum.ok()) return false;
  struct stat after;
  // Unless the file is settled and a second stat shows the same key, the digest is still returned
  // below but not stored, and the next call hashes again.
  if (settled && ::stat(path.c_str(), &after) == 0 && KeyOf(after) == key) {
    // Only a file that stayed the same while it was read earns a verdict.
    std::lock_guard lock(mu_);
    byPath_[path] = Verdict{key, *sum};
  }
  return EqualFoldHex(*sum, expected);
}

}  // namespace models
