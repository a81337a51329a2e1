// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/registryfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/datafolder.h"
#include "platform/errors.h"
#include "platform/rootprefix.h"
#include "platform/utf16.h"

namespace korv {

namespace {

// The key path without leading, trailing and repeated backslashes; empty when unusable.
std::string NormalKey(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '\\') {
      // A backslash is added only after another character, which drops leading and repeated ones:
      // \A\\B becomes A\B.
      if (!out.empty() && out.back() != '\\') out += c;
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  // These characters would break the one-line [section] header. The explicit length 4 is needed
  // because the set itself contains a NUL.
  if (out.find_first_of(std::string_view("]\r\n\0", 4)) != std::string::npos) return std::string();
  if (out.empty() || out.front() == ' ' || out.back() == ' ' || out.front() == '\t' || out.back() == '\t')
    return std::string();
  // Callers treat an empty result as an unusable key: lookups and deletions act as if it were
  // missing, CreateKey and WriteValue return 87.
  return out;
}

// True when section lies below key ("key\...").
bool IsBelow(std::string_view section, std::string_view key) {
  // The size test keeps the index in range and demands at least one character after the backslash.
  // For key "A", "A\B" is below it but "AB" is not.
  return section.size() > key.size() + 1 && section[key.size()] == '\\' && AsciiEqualsNoCase(section.substr(0, key.size()), key);
}

// Maps the default value's empty name to "@", the reverse of the mapping in ValueNames.
std::string StoredName(std::string_view name) { return name.empty() ? std::string("@") : std::string(name); }

// Keeps a value on one line. Doubling the backslash also keeps an item's own backslash followed by
// 0 apart from the \0 that ends an item.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

// Decodes escapes; with items set, "\0" ends an item. False for a malformed escape.
bool Unescape(std::string_view s, std::string& text, std::vector<std::string>* items) {
  text.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      text += s[i];
      continue;
    }
    // A lone backslash at the end has nothing to escape.
    if (++i == s.size()) return false;
    switch (s[i]) {
      case '\\': text += '\\'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case '0':
        if (!items) return false;
        // "/opt/a\0/opt/b\0" gives two items. A single "\0" gives one empty item, while empty data
        // gives none.
        items->push_back(text);
        text.clear();
        break;
      default: return false;
    }
  }
  return !items || text.empty();  // a list ends with its last item's \0
}

// Accepts both letter cases, although Encode writes lowercase only; -1 marks any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// On false, out may already hold part of the text, so the caller must discard it.
bool Encode(const RegValue& v, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (v.type) {
    case kRegSz:
      // Unescape rejects \0 in a plain string, so a NUL could not be read back.
      if (v.text.find('\0') != std::string::npos) return false;
      out = "sz:" + Escape(v.text);
      return true;
    case kRegMultiSz:
      out = "multi_sz:";
      for (const std::string& item : v.items) {
        if (item.find('\0') != std::string::npos) return false;
        out += Escape(item) + "\\0";
      }
      return true;
    case kRegDword: {
      char buf[16];
      // %08x pads to the eight digits Decode insists on: 42 is written as 0000002a.
      std::snprintf(buf, sizeof buf, "dword:%08x", v.dword);
      out = buf;
      return true;
    }
    case kRegBinary:
      out = "hex:";
      for (uint8_t b : v.bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      return true;
    default:
      return false;
  }
}

// 0, or 1 for damaged text.
int Decode(std::string_view s, RegValue& v) {
  // Only the first colon separates, so the data may hold more: "sz:a:b" is type sz with text
  // "a:b".
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return 1;
  std::string_view type = s.substr(0, colon);
  std::string_view data = s.substr(colon + 1);
  // Clears what the caller's value held, since the branches below shift into dword and append to
  // the lists.
  v = RegValue();
  if (type == "sz") {
    v.type = kRegSz;
    return Unescape(data, v.text, nullptr) ? 0 : 1;
  }
  if (type == "multi_sz") {
    v.type = kRegMultiSz;
    std::string rest;
    // rest only collects the current item; Unescape fails if anything is left in it after the last
    // \0.
    return Unescape(data, rest, &v.items) ? 0 : 1;
  }
  if (type == "dword") {
    v.type = kRegDword;
    // Exactly eight digits fill 32 bits, so the shifts below lose nothing.
    if (data.size() != 8) return 1;
    for (char c : data) {
      int d = HexDigit(c);
      if (d < 0) return 1;
      // Each digit moves the earlier ones up four bits: the final "2a" gives 2, then 2 * 16 + 10 =
      // 42.
      v.dword = (v.dword << 4) | static_cast<uint32_t>(d);
    }
    return 0;
  }
  if (type == "hex") {
    v.type = kRegBinary;
    // An odd length would make data[i + 1] read past the end.
    if (data.size() % 2 != 0) return 1;
    for (size_t i = 0; i < data.size(); i += 2) {
      int hi = HexDigit(data[i]);
      int lo = HexDigit(data[i + 1]);
      if (hi < 0 || lo < 0) return 1;
      v.bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return 0;
  }
  return 1;
}

}  // namespace

// Like the other factories, sets the type together with the one field that belongs to it; the rest
// keep their defaults.
RegValue RegValue::Sz(std::string_view text) {
  RegValue v;
  v.type = kRegSz;
  v.text = text;
  return v;
}
RegValue RegValue::Dword(uint32_t d) {
  RegValue v;
  v.type = kRegDword;
  v.dword = d;
  return v;
}
RegValue RegValue::MultiSz(std::vector<std::string> items) {
  RegValue v;
  v.type = kRegMultiSz;
  v.items = std::move(items);
  return v;
}
RegValue RegValue::Binary(std::vector<uint8_t> bytes) {
  RegValue v;
  v.type = kRegBinary;
  v.bytes = std::move(bytes);
  return v;
}

// Compares only the field the type selects. Two values of the same unknown type count as equal.
bool RegValue::operator==(const RegValue& o) const {
  if (type != o.type) return false;
  switch (type) {
    case kRegSz: return text == o.text;
    case kRegDword: return dword == o.dword;
    case kRegMultiSz: return items == o.items;
    case kRegBinary: return bytes == o.bytes;
    default: return true;
  }
}

std::string RegistryFilePath() { return UnderRoot("/etc/NORV/registry.ini"); }

int RegistryFile::Load() {
  int r = ini_.Load(RegistryFilePath());
  // Code 2 means there is no file yet. Other errors are passed on, so that Modify does not take an
  // unreadable registry for an empty one and save over it.
  return r == 2 ? 0 : r;
}

int RegistryFile::Save() const {
  // mkdir makes one level at a time, so the parent comes first; an existing folder is no error.
  for (const char* folder : {"/etc", "/etc/NORV"}) {
    std::string host = UnderRoot(folder);
    if (::mkdir(host.c_str(), 0755) != 0 && errno != EEXIST) return LastErrorCode();
  }
  // Comes after the mkdir calls, so the folder is there to be checked, and before anything is
  // written into it.
  int r = CheckTrustedFolder(UnderRoot("/etc/NORV"));
  if (r != 0) return r;
  return ini_.Save(RegistryFilePath(), 0600);
}

bool RegistryFile::KeyExists(std::string_view key) const {
  std::string k = NormalKey(key);
  if (k.empty()) return false;
  for (const std::string& s : ini_.Sections())
    if (AsciiEqualsNoCase(s, k) || IsBelow(s, k)) return true;
  return false;
}

int RegistryFile::CreateKey(std::string_view key) {
  std::string k = NormalKey(key);
  if (k.empty()) return 87;
  // A key that exists only through a section below it also returns here, without getting a section
  // of its own.
  if (KeyExists(k)) return 0;
  return ini_.AddSection(k) ? 0 : 87;
}

int RegistryFile::DeleteKey(std::string_view key) {
  std::string k = NormalKey(key);
  if (k.empty() || !KeyExists(k)) return 2;
  // Parents are implicit, so the sections below must go too; one left behind would keep the key in
  // existence.
  for (const std::string& s : ini_.Sections())
    if (AsciiEqualsNoCase(s, k) || IsBelow(s, k)) ini_.RemoveSection(s);
  return 0;
}

std::vector<std::string> RegistryFile::SubKeys(std::string_view key) const {
  std::vector<std::string> out;
  std::string k = NormalKey(key);
  if (k.empty()) return out;
  for (const std::string& s : ini_.Sections()) {
    if (!IsBelow(s, k)) continue;
    std::string child = s.substr(k.size() + 1);
    // Keeps one path level: for key "A", section "A\B\C" yields "B". Without a further backslash
    // the whole rest is kept.
    child = child.substr(0, child.find('\\'));
    bool seen = false;
    // Names differing only in ASCII case are one key; the first spelling found is returned.
    for (const std::string& o : out) seen = seen || AsciiEqualsNoCase(o, child);
    if (!seen) out.push_back(child);
  }
  return out;
}

std::vector<std::string> RegistryFile::ValueNames(std::string_view key) const {
  std::vector<std::string> out;
  std::string k = NormalKey(key);
  if (k.empty()) return out;
  for (std::string& n : ini_.Keys(k)) out.push_back(n == "@" ? std::string() : std::move(n));
  return out;
}

int RegistryFile::ReadValue(std::string_view key, std::string_view name, RegValue& out, uint32_t expectedType) const {
  std::string k = NormalKey(key);
  std::string text;
  // The results are decided in order: missing gives 2, damaged text 1, a wrong type 11. out is
  // assigned only after all three checks pass.
  if (k.empty() || !ini_.Get(k, StoredName(name), text)) return 2;
  RegValue v;
  if (Decode(text, v) != 0) return 1;
  if (expectedType != 0 && v.type != expectedType) return kRegBadFormat;
  out = std::move(v);
  return 0;
}

int RegistryFile::WriteValue(std::string_view key, std::string_view name, const RegValue& value) {
  std::string k = NormalKey(key);
  std::string text;
  // A literal "@" is refused because it would land on the default value's entry.
  if (k.empty() || name == "@" || !Encode(value, text)) return 87;
  return ini_.Set(k, StoredName(name), text) ? 0 : 87;
}

int RegistryFile::DeleteValue(std::string_view key, std::string_view name) {
  std::string k = NormalKey(key);
  if (k.empty()) return 2;
  return ini_.Remove(k, StoredName(name)) ? 0 : 2;
}

namespace {

// Loads the file for each read and takes no lock. Because Save writes atomically, a reader does
// not meet a half-written file.
int ReadTyped(std::string_view key, std::string_view name, uint32_t type, RegValue& v) {
  RegistryFile reg;
  int r = reg.Load();
  return r != 0 ? r : reg.ReadValue(key, name, v, type);
}

// Holds an exclusive lock on the registry folder, so that the load-edit-save of two processes
// cannot lose either's change.
class FolderLock {
 public:
  FolderLock() {
    // The folder must exist before it can be opened for locking, even on the first write ever.
    for (const char* folder : {"/etc", "/etc/NORV"})
      if (::mkdir(UnderRoot(folder).c_str(), 0755) != 0 && errno != EEXIST) result_ = LastErrorCode();
    if (result_ != 0) return;
    // Locking the folder works even while the registry file does not exist. O_NOFOLLOW makes the
    // open fail if the last component is a symbolic link.
    fd_ = ::open(UnderRoot("/etc/NORV").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
      result_ = LastErrorCode();
      return;
    }
    // Blocks until another holder lets go. A signal can interrupt the wait, which is then started
    // again; other errors end it.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        result_ = LastErrorCode();
        break;
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // The constructor reports failure only here, so check it before relying on the lock.
  int Result() const { return result_; }

 private:
  int fd_ = -1;
  int result_ = 0;
};

// Runs edit on a freshly loaded registry and returns its code or that of the failing step. lock is
// declared first and so destroyed last, which holds it until Save has finished. Loading before
// locking would let another process's change be overwritten.
template <typename Edit>
int Modify(Edit edit) {
  FolderLock lock;
  if (lock.Result() != 0) return lock.Result();
  RegistryFile reg;
  int r = reg.Load();
  if (r != 0) return r;
  std::string before = reg.Text();
  r = edit(reg);
  // A failed edit is not saved. Neither is one that leaves the text the same, such as writing the
  // value already stored.
  if (r != 0 || reg.Text() == before) return r;
  return reg.Save();
}

}  // namespace

// out is left as it was unless the result is 0. A value stored with another type gives 11, not a
// conversion; the three readers below work the same way.
int RegReadDword(std::string_view key, std::string_view name, uint32_t& out) {
  RegValue v;
  int r = ReadTyped(key, name, kRegDword, v);
  if (r == 0) out = v.dword;
  return r;
}

int RegReadString(std::string_view key, std::string_view name, std::string& out) {
  RegValue v;
  int r = ReadTyped(key, name, kRegSz, v);
  if (r == 0) out = v.text;
  return r;
}

int RegReadMultiString(std::string_view key, std::string_view name, std::vector<std::string>& out) {
  RegValue v;
  int r = ReadTyped(key, name, kRegMultiSz, v);
  if (r == 0) out = v.items;
  return r;
}

int RegReadBinary(std::string_view key, std::string_view name, std::vector<uint8_t>& out) {
  RegValue v;
  int r = ReadTyped(key, name, kRegBinary, v);
  if (r == 0) out = v.bytes;
  return r;
}

// The lambda may capture by reference because Modify runs it before returning.
int RegWriteValue(std::string_view key, std::string_view name, const RegValue& value) {
  return Modify([&](RegistryFile& reg) { return reg.WriteValue(key, name, value); });
}

int RegDeleteValue(std::string_view key, std::string_view name) {
  return Modify([&](RegistryFile& reg) { return reg.DeleteValue(key, name); });
}

// Deleting a missing key returns 2 and leaves the file alone.
int RegDeleteKey(std::string_view key) {
  return Modify([&](RegistryFile& reg) { return reg.DeleteKey(key); });
}

}  // namespace korv
