// Registry values without a Windows registry: a game installed under Wine or
// Proton keeps its keys in the prefix's system.reg, a text file of sections
//   [Software\\Vendor\\Game] 1700000000
//   #time=...
//   "Name"="C:\\Games\\Game"
//   "Count"=dword:00000001
// with key names relative to HKEY_LOCAL_MACHINE and backslashes, quotes and
// other characters written as escapes. Windows paths read there are turned
// into the Linux paths that the prefix's drive links stand for.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualFolded(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

bool StartsFolded(const std::string& text, const std::string& lead) {
  return text.size() >= lead.size() && EqualFolded(text.substr(0, lead.size()), lead);
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = FoldAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads an escaped text from line[pos] up to the unescaped `end` character
// (not included; pos is left after it). \xNNNN are UTF-16 units, joined into
// UTF-8; \ooo octal; letters for control characters; any other
// escaped character stands for itself. False when `end` never comes.
bool ReadEscaped(const std::string& line, size_t& pos, char end, std::string& out) {
  uint32_t highSurrogate = 0;
  auto unit = [&](uint32_t u) {
    if (u >= 0xD800 && u < 0xDC00) {
      if (highSurrogate) AppendUtf8(out, highSurrogate);
      highSurrogate = u;
      return;
    }
    if (u >= 0xDC00 && u < 0xE000 && highSurrogate) {
      AppendUtf8(out, 0x10000 + ((highSurrogate - 0xD800) << 10) + (u - 0xDC00));
    } else {
      if (highSurrogate) AppendUtf8(out, highSurrogate);
      AppendUtf8(out, u);
    }
    highSurrogate = 0;
  };
  while (pos < line.size()) {
    char c = line[pos++];
    if (c == end) {
      if (highSurrogate) AppendUtf8(out, highSurrogate);
      return true;
    }
    if (c != '\\' || pos >= line.size()) {
      if (highSurrogate) AppendUtf8(out, highSurrogate);
      highSurrogate = 0;
      out += c;
      continue;
    }
    c = line[pos++];
    // Control characters written as letters: \a \b \e \f \n \r \t \v.
    const std::string_view letters = "abefnrtv";
    const uint32_t codes[] = {7, 8, 27, 12, 10, 13, 9, 11};
    const size_t letter = letters.find(c);
    if (letter != std::string_view::npos) {
      unit(codes[letter]);
      continue;
    }
    if (c == 'x') {
      uint32_t u = 0;
      int digits = 0;
      while (digits < 4 && pos < line.size() && HexDigit(line[pos]) >= 0) {
        u = u * 16 + static_cast<uint32_t>(HexDigit(line[pos++]));
        ++digits;
      }
      unit(digits == 0 ? 'x' : u);
    } else if (c >= '0' && c <= '7') {
      uint32_t u = static_cast<uint32_t>(c - '0');
      for (int k = 0; k < 2 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7'; ++k) {
        u = u * 8 + static_cast<uint32_t>(line[pos++] - '0');
      }
      unit(u);
    } else if (static_cast<unsigned char>(c) < 0x80) {
      unit(static_cast<unsigned char>(c));
    } else {
      if (highSurrogate) AppendUtf8(out, highSurrogate);
      highSurrogate = 0;
      out += c;
    }
  }
  return false;
}

// The string value `valueName` ("" is the key's default value, written "@")
// of the section named `key`, if the file has it as a plain string.
bool FindValue(const std::vector<std::string>& lines, const std::string& key,
               const std::string& valueName, std::string& value) {
  bool inKey = false;
  for (const std::string& line : lines) {
    if (!line.empty() && line[0] == '[') {
      size_t pos = 1;
      std::string name;
      inKey = ReadEscaped(line, pos, ']', name) && EqualFolded(name, key);
      continue;
    }
    if (!inKey || line.empty()) continue;
    size_t pos = 0;
    std::string name;
    if (line[0] == '@') {
      pos = 1;
    } else if (line[0] == '"') {
      pos = 1;
      if (!ReadEscaped(line, pos, '"', name)) continue;
    } else {
      continue;
    }
    if (!EqualFolded(name, valueName)) continue;
    // Anything but ="..." (dword:, hex:, str(2): ...) is not a plain string.
    if (pos + 1 >= line.size() || line[pos] != '=' || line[pos + 1] != '"') return false;
    pos += 2;
    std::string text;
    if (!ReadEscaped(line, pos, '"', text)) return false;
    value = text;
    return true;
  }
  return false;
}

// "C:\Games\x" -> the folder the prefix's drive link "c:" stands for, plus
// "Games/x". Other texts, and drives without a link, stay as they are.
std::string FromWinePath(const std::string& prefix, const std::string& value) {
  if (value.size() < 2 || value[1] != ':' || FoldAscii(value[0]) < 'a' ||
      FoldAscii(value[0]) > 'z') {
    return value;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path drive = fs::path(prefix) / "dosdevices" / (std::string(1, FoldAscii(value[0])) + ":");
  fs::path root;
  if (fs::is_symlink(drive, ec)) {
    fs::path target = fs::read_symlink(drive, ec);
    if (ec) return value;
    root = target.is_absolute() ? target : drive.parent_path() / target;
    root = root.lexically_normal();
  } else if (fs::is_directory(drive, ec)) {
    root = drive;
  } else {
    return value;
  }
  std::string out = root.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  std::string rest = value.substr(2);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  size_t skip = rest.find_first_not_of('/');
  rest = skip == std::string::npos ? "" : rest.substr(skip);
  if (!rest.empty()) out += (out.back() == '/' ? "" : "/") + rest;
  return out;
}

}  // namespace

bool ReadRegistryString(const std::string& keyPath, const std::string& valueName,
                        std::string& value) {
  std::string prefix;
  const char* winePrefix = std::getenv("WINEPREFIX");
  const char* home = std::getenv("HOME");
  if (winePrefix && *winePrefix) {
    prefix = winePrefix;
  } else if (home && *home) {
    prefix = std::string(home) + "/.wine";
  } else {
    return false;
  }
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();

  std::vector<std::string> lines;
  try {
    lines = ReadLines(prefix + "/system.reg");
  } catch (const EFileError&) {
    return false;
  }

  std::string key = keyPath;
  while (!key.empty() && key.front() == '\\') key.erase(0, 1);
  while (!key.empty() && key.back() == '\\') key.pop_back();
  // A 32-bit installer's keys sit in the 32-bit view; look there first so
  // that this build finds what the game itself would.
  std::vector<std::string> candidates;
  const std::string software = "software\\";
  if (StartsFolded(key, software)) {
    candidates.push_back(key.substr(0, software.size()) + "Wow6432Node\\" +
                         key.substr(software.size()));
  }
  candidates.push_back(key);

  for (const std::string& candidate : candidates) {
    std::string text;
    if (FindValue(lines, candidate, valueName, text)) {
      value = FromWinePath(prefix, text);
      return true;
    }
  }
  return false;
}

}  // namespace platform
