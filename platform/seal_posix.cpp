// POSIX side of the user's secret and keyed hashes: libsodium, which starts
// in a fraction of a millisecond where a first keyed hash of a general
// crypto library first loads its whole catalogue of algorithms.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

// Safe to call from several threads and more than once.
bool SodiumReady() { return ::sodium_init() >= 0; }

bool ReadSecret(const std::string& file, size_t n, std::vector<uint8_t>& secret) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  // Only a plain file of this user that nobody else may read is trusted.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(n);
  std::vector<uint8_t> got(n);
  size_t have = 0;
  while (ok && have < n) {
    const ssize_t r = ::read(fd, got.data() + have, n - have);
    if (r <= 0) ok = false;
    else have += static_cast<size_t>(r);
  }
  ::close(fd);
  if (ok) secret = std::move(got);
  return ok;
}

bool MakeDirFor(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno == ENOENT) {
    const std::string parent = DirName(dir);
    if (parent.empty() || parent == dir || !MakeDirFor(parent)) return false;
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
  }
  return errno == EEXIST;
}

}  // namespace

std::string UserSettingsDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return JoinPath(xdg, "pelkFS");
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return JoinPath(JoinPath(home, ".config"), "pelkFS");
  return "";
}

std::string NoSettingsDirText() {
  return "no folder for it: neither XDG_CONFIG_HOME nor HOME names one";
}

bool UserSecret(const std::string& file, size_t n, std::vector<uint8_t>& secret) {
  if (ReadSecret(file, n, secret)) return true;
  if (::access(file.c_str(), F_OK) == 0 || !MakeDirFor(DirName(file))) return false;
  if (!SodiumReady()) return false;
  std::vector<uint8_t> made(n);
  ::randombytes_buf(made.data(), n);
  // Written whole under a name of its own, then linked to its place: two
  // runs that start together agree on the one that got there first.
  const std::string temp = file + "." + std::to_string(CurrentProcessId()) + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, made.data(), n) == static_cast<ssize_t>(n) && ::fsync(fd) == 0;
  ::close(fd);
  const bool linked = written && ::link(temp.c_str(), file.c_str()) == 0;
  ::unlink(temp.c_str());
  if (linked) {
    const int dir = ::open(DirName(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return ReadSecret(file, n, secret);
}

bool HmacSha256(const std::vector<uint8_t>& key, const void* data, size_t n, uint8_t out[32]) {
  static_assert(crypto_auth_hmacsha256_BYTES == 32);
  if (!SodiumReady()) return false;
  crypto_auth_hmacsha256_state state;
  return ::crypto_auth_hmacsha256_init(&state, key.data(), key.size()) == 0 &&
         ::crypto_auth_hmacsha256_update(&state, static_cast<const unsigned char*>(data), n) == 0 &&
         ::crypto_auth_hmacsha256_final(&state, out) == 0;
}

}  // namespace platform
