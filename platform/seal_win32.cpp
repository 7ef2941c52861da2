// Win32 side of the user's secret and keyed hashes: CNG (bcrypt).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>
#undef DeleteFile

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

// Opens with FILE_FLAG_OPEN_REPARSE_POINT, so a link is opened as itself rather than followed.
// Succeeds only when the file is exactly n bytes and one ReadFile returns all of them; on failure
// `secret` is left as it was.
bool ReadSecret(const std::string& file, size_t n, std::vector<uint8_t>& secret) {
  HANDLE h = ::CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  std::vector<uint8_t> got(n);
  DWORD read = 0;
  const bool ok = ::GetFileSizeEx(h, &size) && size.QuadPart == static_cast<LONGLONG>(n) &&
                  ::ReadFile(h, got.data(), static_cast<DWORD>(n), &read, nullptr) &&
                  read == static_cast<DWORD>(n);
  ::CloseHandle(h);
  if (ok) secret = std::move(got);
  return ok;
}

}  // namespace

std::string UserSettingsDir() {
  // The roaming profile folder is the user's own: others have no access.
  const char* appData = std::getenv("APPDATA");
  // An unset or empty APPDATA gives an empty folder name, which NoSettingsDirText describes.
  if (appData == nullptr || appData[0] == '\0') return "";
  return JoinPath(appData, "pelkFS");
}

std::string NoSettingsDirText() { return "no folder for it: APPDATA names none"; }

bool UserSecret(const std::string& file, size_t n, std::vector<uint8_t>& secret) {
  if (ReadSecret(file, n, secret)) return true;
  // A file that exists but failed the read above is never replaced: the call gives up rather than
  // overwrite a secret it could not read.
  if (::GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  ::CreateDirectoryA(DirName(file).c_str(), nullptr);
  std::vector<uint8_t> made(n);
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, made.data(), static_cast<ULONG>(n),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return false;
  // Written whole under a name of its own, then moved to its place unless
  // another run got there first.
  const std::string temp = file + "." + std::to_string(CurrentProcessId()) + ".new";
  HANDLE h = ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD wrote = 0;
  const bool written = ::WriteFile(h, made.data(), static_cast<DWORD>(n), &wrote, nullptr) &&
                       wrote == static_cast<DWORD>(n) && ::FlushFileBuffers(h);
  ::CloseHandle(h);
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists, so the first run to
  // arrive keeps its secret and the temporary file is removed. The final read then returns
  // whichever file won.
  if (!written || !::MoveFileExA(temp.c_str(), file.c_str(), MOVEFILE_WRITE_THROUGH))
    ::DeleteFileA(temp.c_str());
  return ReadSecret(file, n, secret);
}

bool HmacSha256(const std::vector<uint8_t>& key, const void* data, size_t n, uint8_t out[32]) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                    BCRYPT_ALG_HANDLE_HMAC_FLAG)))
    return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0,
                                              const_cast<PUCHAR>(key.data()),
                                              static_cast<ULONG>(key.size()), 0));
  const auto* p = static_cast<const uint8_t*>(data);
  while (ok && n > 0) {
    // BCryptHashData takes a ULONG length, so data is fed in pieces of at most 1 GiB (1 << 30); a
    // 2.5 GiB input goes in as 1 GiB, 1 GiB and 0.5 GiB.
    const ULONG take = static_cast<ULONG>(n > (1u << 30) ? (1u << 30) : n);
    ok = BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<PUCHAR>(p), take, 0));
    p += take;
    n -= take;
  }
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, out, 32, 0));
  // The hash handle exists only if BCryptCreateHash succeeded; the provider is closed either way
  // once opened.
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  return ok;
}

}  // namespace platform
