// SPDX-License-Identifier: GPL-3.0-or-later
// An INI file read and written by the private-profile rules:
// - "[name]" opens a section; "key=value" lines belong to the last section opened; keys and values
//   are trimmed of spaces and tabs; pairs before the first section are not readable.
// - Section and key names compare case-insensitively (ASCII); the first matching section and, in
//   it, the first matching key win.
// - One pair of surrounding double or single quotes is stripped from a value when read; a value
//   that would not read back as written (outer spaces, surrounding quotes) is written quoted.
// - CR LF and LF line ends are read; new lines take the line end the file already uses (LF for a
//   new file). Every other line (comments starting with ';' or '#', blank lines, junk) is kept
//   byte for byte when the file is written again.
// Save writes atomically (see WriteFileAtomic) and leaves a file with equal text untouched.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace korv {

class IniFile {
 public:
  // 0; 2 when the file is absent (the content is then empty); else a mapped errno (a symbolic link
  // as the last component is refused).
  int Load(const std::string& path);
  void LoadText(std::string_view text);

  // True when the key exists; value is its text with one pair of surrounding quotes stripped.
  // An empty section or key name never matches.
  bool Get(std::string_view section, std::string_view key, std::string& value) const;
  // The stored value, or def when the key is absent.
  std::string Value(std::string_view section, std::string_view key, std::string_view def = "") const;

  // Sets a value, adding the key (at the end of its section) or the section (at the end of the
  // file) when needed; an equal stored value changes nothing. False (and nothing changed) for an
  // empty name, a section name holding ']', a key holding '=', or any name or value holding
  // CR, LF or NUL.
  bool Set(std::string_view section, std::string_view key, std::string_view value);
  // Adds an empty section at the end unless one of that name exists; false for a bad name (as Set).
  bool AddSection(std::string_view section);
  // Removes every line of the key in the section where Get finds it; true when one was removed.
  bool Remove(std::string_view section, std::string_view key);
  // Removes every section of that name with all its lines; true when one was removed.
  bool RemoveSection(std::string_view section);

  // Section names in file order, each name once (its first spelling).
  std::vector<std::string> Sections() const;
  // Key names of the section where Get looks, each name once (its first spelling).
  std::vector<std::string> Keys(std::string_view section) const;

  // The file text as it would be written.
  std::string Text() const;
  // Writes Text() atomically with this mode; a file holding the same text and mode is left
  // untouched. 0 or a mapped errno.
  int Save(const std::string& path, unsigned mode = 0644) const;

 private:
  enum class Kind { kOther, kSection, kPair };
  struct Line {
    std::string raw;  // the line's bytes without its line end
    std::string eol;  // "\r\n", "\n" or "" (last line without an end)
    Kind kind = Kind::kOther;
    std::string name;   // section or key name, trimmed
    std::string value;  // pair value, trimmed and unquoted
  };

  static Line Parse(std::string raw, std::string eol, bool beforeSection);
  // Index of the first section line with that name, or lines_.size().
  size_t FindSection(std::string_view section) const;
  // One past the last line of the section starting at index s.
  size_t SectionEnd(size_t s) const;
  std::string NewLineEnd() const;

  std::string bom_;  // a UTF-8 byte-order mark the text started with, kept on write
  std::vector<Line> lines_;
};

}  // namespace korv
