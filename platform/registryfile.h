// SPDX-License-Identifier: GPL-3.0-or-later
// The machine's registry: keys and typed values kept in one INI-format file of our own,
// "${ROOT}/etc/NORV/registry.ini" (mode 0600, root's only), with the usual open/read/write/delete
// operations. There is one view (no 32/64-bit split).
//
// File format (read and written by IniFile):
//   [HKEY_LOCAL_MACHINE\Software\NORV\Korvanthel]     one section per key, the full key path with
//   Version=sz:1.02.03                                   backslashes; names compare ASCII
//   InstallCount=dword:0000002a                          case-insensitively
//   Paths=multi_sz:/opt/a\0/opt/b\0
//   Blob=hex:00ff10
//   @=sz:the default value                               "@" is the value with the empty name
// Value text is "<type>:<data>":
//   sz        REG_SZ (1): UTF-8 text with the escapes \\ (backslash), \n, \r
//   multi_sz  REG_MULTI_SZ (7): every item followed by \0, escapes as sz ("" is the empty list)
//   dword     REG_DWORD (4): eight hexadecimal digits
//   hex       REG_BINARY (3): two lowercase hexadecimal digits per byte
// A key exists when its section or a section below it exists (parents are implicit).
// Key paths are given with backslashes; leading, trailing and repeated backslashes are ignored.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/inifile.h"

namespace korv {

inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr int kRegBadFormat = 11;  // stored type differs from the expected one

struct RegValue {
  uint32_t type = kRegSz;
  std::string text;                // kRegSz
  uint32_t dword = 0;              // kRegDword
  std::vector<std::string> items;  // kRegMultiSz (items hold no NUL)
  std::vector<uint8_t> bytes;      // kRegBinary

  static RegValue Sz(std::string_view text);
  static RegValue Dword(uint32_t v);
  static RegValue MultiSz(std::vector<std::string> items);
  static RegValue Binary(std::vector<uint8_t> bytes);
  bool operator==(const RegValue& o) const;
};

// "${ROOT}/etc/NORV/registry.ini".
std::string RegistryFilePath();

class RegistryFile {
 public:
  // Reads the registry file; an absent file is an empty registry (0). Else a mapped errno.
  int Load();
  // Writes the registry file atomically (0600), making "${ROOT}/etc/NORV" (0755) when missing; the
  // folder must pass CheckTrustedFolder. An unchanged file is left untouched.
  int Save() const;
  void LoadText(std::string_view text) { ini_.LoadText(text); }
  std::string Text() const { return ini_.Text(); }

  bool KeyExists(std::string_view key) const;
  // 0, or 87 for an empty or unstorable key path.
  int CreateKey(std::string_view key);
  // Deletes the key with all keys below it; 2 when it does not exist.
  int DeleteKey(std::string_view key);
  // Names of the keys directly below key (also implicit ones), each once, in file order.
  std::vector<std::string> SubKeys(std::string_view key) const;
  // Names of the key's values ("" for the default value).
  std::vector<std::string> ValueNames(std::string_view key) const;

  // 0 and out; 2 when the key or value is missing; 11 when expectedType is not 0 and the stored
  // type differs; 1 when the stored text is damaged.
  int ReadValue(std::string_view key, std::string_view name, RegValue& out, uint32_t expectedType = 0) const;
  // 0, or 87 for an unstorable key path, value name or value (unknown type, NUL in a text).
  // The key is created when missing.
  int WriteValue(std::string_view key, std::string_view name, const RegValue& value);
  // 0, or 2 when the value does not exist.
  int DeleteValue(std::string_view key, std::string_view name);

 private:
  IniFile ini_;
};

// One-shot operations on the machine's registry file (load, act, save when something changed).
// Writes hold an exclusive flock on "${ROOT}/etc/NORV" from load to save, so concurrent writers of
// several processes do not lose each other's changes.
int RegReadDword(std::string_view key, std::string_view name, uint32_t& out);
int RegReadString(std::string_view key, std::string_view name, std::string& out);
int RegReadMultiString(std::string_view key, std::string_view name, std::vector<std::string>& out);
int RegReadBinary(std::string_view key, std::string_view name, std::vector<uint8_t>& out);
int RegWriteValue(std::string_view key, std::string_view name, const RegValue& value);
int RegDeleteValue(std::string_view key, std::string_view name);
int RegDeleteKey(std::string_view key);

}  // namespace korv
