// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/leaveout.h"

#include "platform/utf16.h"

namespace korv {

namespace {

// Scans the list linearly, so the spelling added first stays and a later one that differs only in
// case is dropped.
void AddUnique(std::vector<std::u16string>& list, std::u16string path) {
  for (const auto& p : list)
    if (EqualsNoCase(p, path)) return;
  list.push_back(std::move(path));
}

// The parent path without its drive prefix "X:" when that is followed by "\".
std::u16string_view StripDrive(std::u16string_view parent) {
  // "C:\Users\bob" becomes "\Users\bob". A bare "C:" is returned unchanged because no backslash
  // follows it.
  if (parent.size() >= 3 && parent[1] == u':' && parent[2] == u'\\') return parent.substr(2);
  return parent;
}

// Accepts the four spellings of a root: empty, "\", "X:" and "X:\".
bool IsRootParent(std::u16string_view parent) {
  return parent.empty() || parent == u"\\" || (parent.size() == 2 && parent[1] == u':') ||
         (parent.size() == 3 && parent[1] == u':' && parent[2] == u'\\');
}

bool AnyOf(std::u16string_view name, std::initializer_list<std::u16string_view> names) {
  for (auto n : names)
    if (EqualsNoCase(name, n)) return true;
  return false;
}

}  // namespace

bool ShouldCopyPath(const std::vector<std::u16string>& leaveOutList, bool isFolder, std::u16string_view fullPath) {
  size_t slash = fullPath.find_last_of(u'\\');
  // Without a backslash there is no parent to test, so the entry is copied.
  if (slash == std::u16string_view::npos) return true;
  std::u16string_view name = fullPath.substr(slash + 1);
  if (name.empty()) return true;  // the volume root itself
  std::u16string_view parent = fullPath.substr(0, slash);
  const bool inRoot = IsRootParent(parent) || IsRootParent(fullPath.substr(0, slash + 1));
  std::u16string_view bare = StripDrive(parent);

  if (isFolder) {
    if (name == u"." || name == u"..") return false;
    if (inRoot) {
      if (AnyOf(name, {u"RECYCLER", u"RECYCLED", u"$RECYCLE.BIN", u".Trashes", u"._.Trashes"})) return false;
    } else {
      // The parent is matched by its end, so the rule holds in any profile:
      // "\Users\bob\AppData\Local" matches as well as "\Users\eve\AppData\Local".
      if (EqualsNoCase(name, u"Temp") && EndsWithNoCase(bare, u"\\AppData\\Local")) return false;
      if (EqualsNoCase(name, u"Cache") && EndsWithNoCase(bare, u"\\AppData\\Local\\Google\\Chrome\\User Data\\Default"))
        return false;
      if (EqualsNoCase(name, u"Temporary Internet Files") &&
          EndsWithNoCase(bare, u"\\AppData\\Local\\Microsoft\\Windows"))
        return false;
    }
  } else {
    if (inRoot) {
      if (AnyOf(name, {u"PAGEFILE.SYS", u"HIBERFIL.SYS"})) return false;
    } else if (EqualsNoCase(bare, u"\\SYSTEM VOLUME INFORMATION") &&
               EndsWithNoCase(name, u"{3808876b-c176-4e48-b7ae-04046e6cc752}")) {
      return false;
    }
  }

  if (leaveOutList.empty()) return true;
  std::u16string full(fullPath);
  // Folders in the list end with a backslash. Without adding one here no folder would match, and a
  // file "X:\a" stays distinct from a folder "X:\a\".
  if (isFolder) full.push_back(u'\\');
  for (const auto& p : leaveOutList)
    if (EqualsNoCase(p, full)) return false;
  return true;
}

std::vector<std::u16string> BuildLeaveOutList(const LeaveOutContext& c) {
  std::vector<std::u16string> list;
  // The zero test matters: a volume without a letter on a system without a Windows letter would
  // otherwise compare equal and take the Windows paths.
  if (c.driveLetter != 0 && c.driveLetter == c.windowsLetter) {
    AddUnique(list, c.systemFolder + u"\\config\\system.log");
    AddUnique(list, c.systemFolder + u"\\config\\software.log");
    AddUnique(list, c.windowsFolder + u"\\Prefetch\\");
    AddUnique(list, c.commonAppData + u"\\NORV\\Tmp\\");
    if (!c.resultFolder.empty()) AddUnique(list, c.resultFolder + u"\\");
  }
  AddUnique(list, u"\\AppData\\Local\\Temp\\");
  AddUnique(list, u"\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Cache\\");
  AddUnique(list, u"\\AppData\\Local\\Microsoft\\Windows\\Temporary Internet Files\\");
  // An image stored on the volume being copied is left out of that copy. Both letters are folded
  // to upper case, so "d:" matches "D:".
  if (!c.targetImagePath.empty() && c.driveLetter != 0 &&
      FoldUpper(c.targetImagePath[0]) == FoldUpper(static_cast<char16_t>(c.driveLetter)))
    AddUnique(list, c.targetImagePath);
  if (c.hasSelection)
    for (const auto& p : c.excludedPaths) AddUnique(list, p);
  return list;
}

}  // namespace korv
