// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/inifile.h"

#include "platform/atomicfile.h"
#include "platform/utf16.h"

namespace korv {

namespace {

// The result is a view into the caller's text, so that text must outlive it.
std::string_view Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

std::string_view Unquote(std::string_view v) {
  // The length test keeps a lone quote, which is its own first and last character, from counting
  // as a pair.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// The explicit length 3 is needed to include the NUL in the searched set; a plain literal would
// end before it.
bool HasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// The text to write after '=' so that reading it back gives value.
std::string Encode(std::string_view value) {
  // Tries the reader's own steps on the value. A value that is itself "x" in quotes would lose
  // them, so it gets a second pair, of which reading strips only the outer one.
  if (Unquote(Trim(value)) == value) return std::string(value);
  return "\"" + std::string(value) + "\"";
}

}  // namespace

// Classifies one line. Whatever is not recognised stays kOther, with raw and eol intact, so that
// Text can write it back unchanged.
IniFile::Line IniFile::Parse(std::string raw, std::string eol, bool beforeSection) {
  Line line;
  line.raw = std::move(raw);
  line.eol = std::move(eol);
  std::string_view t = Trim(line.raw);
  if (t.empty() || t.front() == ';' || t.front() == '#') return line;
  if (t.front() == '[') {
    // The first ']' closes the name and the rest of the line is ignored: "[ a ] x" opens section
    // "a".
    size_t close = t.find(']');
    if (close == std::string_view::npos) return line;
    std::string_view name = Trim(t.substr(1, close - 1));
    if (name.empty()) return line;
    line.kind = Kind::kSection;
    line.name = name;
    return line;
  }
  if (beforeSection) return line;  // a pair before any section is not readable
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return line;
  std::string_view key = Trim(t.substr(0, eq));
  if (key.empty()) return line;
  line.kind = Kind::kPair;
  line.name = key;
  line.value = Unquote(Trim(t.substr(eq + 1)));
  return line;
}

void IniFile::LoadText(std::string_view text) {
  lines_.clear();
  bom_.clear();
  // The mark is set aside because it would otherwise hide a '[' at the start of the first line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    bom_ = text.substr(0, 3);
    text.remove_prefix(3);
  }
  bool beforeSection = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string raw;
    std::string eol;
    if (nl == std::string_view::npos) {
      raw = text.substr(pos);
      pos = text.size();
    } else {
      size_t end = nl;
      // A CR belongs to the line end only directly before LF; elsewhere it stays in raw. The bound
      // keeps a leading LF from reading before the text.
      if (end > pos && text[end - 1] == '\r') --end;
      raw = text.substr(pos, end - pos);
      eol = text.substr(end, nl + 1 - end);
      pos = nl + 1;
    }
    lines_.push_back(Parse(std::move(raw), std::move(eol), beforeSection));
    if (lines_.back().kind == Kind::kSection) beforeSection = false;
  }
}

int IniFile::Load(const std::string& path) {
  std::string text;
  int r = ReadWholeFileNoFollow(path, text);
  // After any failure the object is empty, so earlier content does not survive a failed load.
  LoadText(r == 0 ? std::string_view(text) : std::string_view());
  return r;
}

// lines_.size() means not found, and callers must test for it before using the index or calling
// SectionEnd.
size_t IniFile::FindSection(std::string_view section) const {
  if (section.empty()) return lines_.size();
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == Kind::kSection && AsciiEqualsNoCase(lines_[i].name, section)) return i;
  return lines_.size();
}

size_t IniFile::SectionEnd(size_t s) const {
  size_t i = s + 1;
  while (i < lines_.size() && lines_[i].kind != Kind::kSection) ++i;
  return i;
}

// In a file with mixed line ends the first one found decides.
std::string IniFile::NewLineEnd() const {
  for (const Line& l : lines_)
    if (!l.eol.empty()) return l.eol;
  return "\n";
}

// value is left as it was when the result is false.
bool IniFile::Get(std::string_view section, std::string_view key, std::string& value) const {
  size_t s = FindSection(section);
  if (s == lines_.size() || key.empty()) return false;
  size_t end = SectionEnd(s);
  for (size_t i = s + 1; i < end; ++i) {
    if (lines_[i].kind == Kind::kPair && AsciiEqualsNoCase(lines_[i].name, key)) {
      value = lines_[i].value;
      return true;
    }
  }
  return false;
}

std::string IniFile::Value(std::string_view section, std::string_view key, std::string_view def) const {
  std::string v;
  return Get(section, key, v) ? v : std::string(def);
}

namespace {

// A name holding ']' would be cut there when parsed again, and outer spaces would be trimmed, so
// neither would be found under the given name.
bool ValidSectionName(std::string_view section) {
  return !Trim(section).empty() && Trim(section) == section && !HasLineBreak(section) &&
         section.find(']') == std::string_view::npos;
}

}  // namespace

bool IniFile::AddSection(std::string_view section) {
  if (!ValidSectionName(section)) return false;
  if (FindSection(section) != lines_.size()) return true;
  std::string eol = NewLineEnd();
  // A last line without an end gets one first; otherwise the new header would be joined to it.
  if (!lines_.empty() && lines_.back().eol.empty()) lines_.back().eol = eol;
  lines_.push_back(Parse("[" + std::string(section) + "]", eol, false));
  return true;
}

bool IniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  if (!ValidSectionName(section) || Trim(key).empty() || Trim(key) != key) return false;
  if (HasLineBreak(key) || HasLineBreak(value) || key.find('=') != std::string_view::npos) return false;
  // front() relies on the empty-key test above. A key starting with one of these would be read
  // back as a section or a comment.
  if (key.front() == '[' || key.front() == ';' || key.front() == '#') return false;
  std::string eol = NewLineEnd();
  std::string text = std::string(key) + "=" + Encode(value);
  size_t s = FindSection(section);
  if (s == lines_.size()) {
    if (!lines_.empty() && lines_.back().eol.empty()) lines_.back().eol = eol;
    // New lines go through Parse too, so name and value always agree with the raw text that gets
    // written.
    lines_.push_back(Parse("[" + std::string(section) + "]", eol, false));
    lines_.push_back(Parse(text, eol, false));
    return true;
  }
  size_t end = SectionEnd(s);
  // Starts at the header, so the first key of a section without pairs goes right below it.
  // Otherwise the new key follows the last pair, and comments or blank lines closing the section
  // stay behind it.
  size_t lastPair = s;
  for (size_t i = s + 1; i < end; ++i) {
    if (lines_[i].kind != Kind::kPair) continue;
    if (AsciiEqualsNoCase(lines_[i].name, key)) {
      // An equal value returns before the line is rebuilt, which keeps its spacing and quotes as
      // they are.
      if (lines_[i].value == value) return true;
      std::string keep = lines_[i].eol;
      // The key keeps its stored spelling and the line its end, but spaces around '=' are dropped:
      // "Key = 1" set to 2 becomes "Key=2".
      lines_[i] = Parse(lines_[i].name + "=" + Encode(value), keep, false);
      return true;
    }
    lastPair = i;
  }
  if (lines_[lastPair].eol.empty()) lines_[lastPair].eol = eol;
  lines_.insert(lines_.begin() + static_cast<long>(lastPair + 1), Parse(text, eol, false));
  return true;
}

bool IniFile::Remove(std::string_view section, std::string_view key) {
  size_t s = FindSection(section);
  if (s == lines_.size() || key.empty()) return false;
  size_t end = SectionEnd(s);
  bool removed = false;
  // Runs backwards so that an erase does not shift the lines still to be visited. The last index
  // handled is s + 1, so the header stays.
  for (size_t i = end; i-- > s + 1;) {
    if (lines_[i].kind == Kind::kPair && AsciiEqualsNoCase(lines_[i].name, key)) {
      lines_.erase(lines_.begin() + static_cast<long>(i));
      removed = true;
    }
  }
  return removed;
}

bool IniFile::RemoveSection(std::string_view section) {
  bool removed = false;
  // Searches afresh after each erase because the indexes have moved; the loop ends when no section
  // of that name is left.
  for (size_t s = FindSection(section); s != lines_.size(); s = FindSection(section)) {
    lines_.erase(lines_.begin() + static_cast<long>(s), lines_.begin() + static_cast<long>(SectionEnd(s)));
    removed = true;
  }
  return removed;
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> out;
  for (const Line& l : lines_) {
    if (l.kind != Kind::kSection) continue;
    bool seen = false;
    for (const std::string& o : out) seen = seen || AsciiEqualsNoCase(o, l.name);
    if (!seen) out.push_back(l.name);
  }
  return out;
}

// When a section name occurs twice, only the keys of its first block are listed, matching what Get
// can reach.
std::vector<std::string> IniFile::Keys(std::string_view section) const {
  std::vector<std::string> out;
  size_t s = FindSection(section);
  if (s == lines_.size()) return out;
  size_t end = SectionEnd(s);
  for (size_t i = s + 1; i < end; ++i) {
    if (lines_[i].kind != Kind::kPair) continue;
    bool seen = false;
    for (const std::string& o : out) seen = seen || AsciiEqualsNoCase(o, lines_[i].name);
    if (!seen) out.push_back(lines_[i].name);
  }
  return out;
}

// Joining raw and eol gives back the loaded text byte for byte as long as nothing was changed.
std::string IniFile::Text() const {
  std::string out = bom_;
  for (const Line& l : lines_) {
    out += l.raw;
    out += l.eol;
  }
  return out;
}

int IniFile::Save(const std::string& path, unsigned mode) const { return WriteFileAtomic(path, Text(), mode); }

}  // namespace korv
