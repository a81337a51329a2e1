// SPDX-License-Identifier: GPL-3.0-or-later
// The language tables of one program: the loaded clMsgObject list (in offering order), the default
// table and the current one, and GetMsg. Qt-free. Window thread only: GetMsg may write into a
// table's work buffer.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/msgobject.h"

namespace korv::ui {

struct LanguageInfo {
  const char* code;     // "ENG"
  int resource;         // language file resource id, 21000 + n
  int lcid;             // Windows language id
};

// Every language code with its resource and language id, in the order in which a program loads
// and offers them.
const std::vector<LanguageInfo>& LoadOrder();
const LanguageInfo* FindLanguage(std::string_view code);

// Reads a program resource by id; nothing when the program does not carry it.
using ResourceReader = std::function<std::optional<std::vector<uint8_t>>(int id)>;

class clMsgTables {
 public:
  // Loads every language of LoadOrder() that `read` finds. The default table is "ENG" when
  // loaded, else the first; the current one is the table of `userCode` (the user's language,
  // see UserLanguageCode), else the default. False only when the list cannot be made.
  bool CreateLanguageTables(const ResourceReader& read, std::string_view userCode);
  // Loads one table and appends it; nothing (and nothing appended) for a missing resource, a
  // file without byte-order mark, of 2 bytes or less, or when memory runs out.
  clMsgObject* LoadLanguageTable(const ResourceReader& read, int resource, std::string_view code);

  // Current table, then default; nothing when neither has a non-empty text.
  std::optional<std::u16string_view> GetMsg(int32_t id);
  // The current table's code, else the default's; empty without tables.
  std::string GetLanguageCode() const;
  // Makes the first table whose code equals the first three letters of `code` current.
  bool SelectLanguage(std::string_view code);
  void SetCurrentLanguage(clMsgObject* table) { current_ = table; }

  clMsgObject* Current() const { return current_; }
  clMsgObject* Default() const { return default_; }
  clNorvObjectList* List() const { return list_.get(); }
  std::vector<clMsgObject*> Tables() const;

 private:
  std::unique_ptr<clNorvObjectList> list_;
  clMsgObject* default_ = nullptr;
  clMsgObject* current_ = nullptr;
};

// The program-wide tables (one per program) and the functions over them.
clMsgTables& MsgTables();
std::optional<std::u16string_view> GetMsg(int32_t id);
std::string GetLanguageCode();
bool SelectLanguage(std::string_view code);
void SetCurrentLanguage(clMsgObject* table);

// The start-up choice: CreateLanguageTables with the user's language from the environment, then
// the stored [Display] Lang value (passed in by the caller, who owns the settings file) when it
// is not empty and its table is carried.
bool InitLanguages(const ResourceReader& read, std::string_view storedLang);

// The user's language as a code, from LC_ALL, then LC_MESSAGES, then LANG (the first that is
// set and not empty): zh with TW, HK, MO or Hant -> "CHT", other zh -> "CHS", C and POSIX ->
// "ENG"; a language without a code gives "". `getenv` is injectable for tests.
std::string UserLanguageCode(const std::function<const char*(const char*)>& getenv);
std::string UserLanguageCode();

// Native name of a language code, for tables that lack text 20001; nothing if unknown.
std::optional<std::u16string> GetNativeLanguageName(std::string_view code);
// Font family that carries the language's script ("Noto Sans CJK TC" for "CHT", ... and
// "Liberation Sans" for the others and for no code).
const char* GetLanguageFontName(std::string_view code);
// Windows font character set of the code's language (1, DEFAULT_CHARSET, without a language).
int GetLanguageCharset(std::string_view code);
// GetLanguageCharset of the current language.
int GetLanguageCharset();

}  // namespace korv::ui
