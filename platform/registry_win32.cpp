// Registry values on Windows. The key is opened for reading only: full access
// to HKEY_LOCAL_MACHINE is not granted to an ordinary user, and asking for it
// would make every value read as missing.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

// The value's text when it is a string; false for anything else.
bool QueryString(HKEY key, const std::string& valueName, std::string& value) {
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExA(key, valueName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return false;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  // The value may change between the two calls; ask again while it grows.
  std::vector<char> buf(size + 1);
  LONG rc = ERROR_MORE_DATA;
  for (int tries = 0; tries < 4 && rc == ERROR_MORE_DATA; ++tries) {
    size = static_cast<DWORD>(buf.size() - 1);
    rc = ::RegQueryValueExA(key, valueName.c_str(), nullptr, &type,
                            reinterpret_cast<BYTE*>(buf.data()), &size);
    if (rc == ERROR_MORE_DATA) buf.resize(size + 1);
  }
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  // Stored strings need not end with a NUL, or may carry several.
  std::string text(buf.data(), size);
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  if (type == REG_EXPAND_SZ) {
    // "%ProgramFiles%\..." names no folder until the variables are put in.
    const DWORD need = ::ExpandEnvironmentStringsA(text.c_str(), nullptr, 0);
    if (need > 0) {
      std::string expanded(need, '\0');
      const DWORD got = ::ExpandEnvironmentStringsA(text.c_str(), expanded.data(), need);
      if (got > 0 && got <= need) {
        expanded.resize(got - 1);
        text = expanded;
      }
    }
  }
  value = text;
  return true;
}

}  // namespace

bool ReadRegistryString(const std::string& keyPath, const std::string& valueName,
                        std::string& value) {
  std::string key = keyPath;
  while (!key.empty() && key.front() == '\\') key.erase(0, 1);
  while (!key.empty() && key.back() == '\\') key.pop_back();
  // A 32-bit installer writes into the 32-bit view; look there first so that
  // this 64-bit build finds what a 32-bit one would.
  const REGSAM views[] = {KEY_READ | KEY_WOW64_32KEY, KEY_READ | KEY_WOW64_64KEY};
  for (const REGSAM access : views) {
    HKEY h = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, access, &h) != ERROR_SUCCESS) continue;
    const bool found = QueryString(h, valueName, value);
    ::RegCloseKey(h);
    if (found) return true;
  }
  return false;
}

}  // namespace platform
