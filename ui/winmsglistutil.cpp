// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/winmsglistutil.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

namespace korv::ui {

// Language files are loaded into a list in the fixed order below, and message texts are looked up
// there, first in the current table and then in the default one. Start-up derives a code from the
// environment, loads the tables, and then lets a stored choice override it. The three-letter codes
// link everything: table selection, fonts, native names and character sets. All free functions
// share one table set, so a language change takes effect for every later lookup.
const std::vector<LanguageInfo>& LoadOrder() {
  static const std::vector<LanguageInfo> order = {
      {"ENG", 21000, 1033}, {"CHT", 21001, 1028}, {"CHS", 21002, 2052}, {"JPN", 21003, 1041},
      {"KOR", 21004, 1042}, {"ITA", 21008, 1040}, {"FRA", 21005, 1036}, {"DEU", 21006, 1031},
      {"ESN", 21007, 3082}, {"PTG", 21009, 2070}, {"LVI", 21017, 1062}, {"ETI", 21018, 1061},
      {"HUN", 21019, 1038}, {"CSY", 21020, 1029}, {"LTH", 21021, 1063}, {"HRV", 21022, 1050},
      {"SRB", 21023, 3098}, {"SLV", 21024, 1060}, {"ROM", 21025, 1048}, {"PLK", 21011, 1045},
      {"NLD", 21014, 1043}, {"DAN", 21016, 1030}, {"SKY", 21026, 1051}, {"RUS", 21013, 1049},
      {"BGR", 21027, 1026}, {"TRK", 21010, 1055}, {"THA", 21012, 1054}, {"ARA", 21015, 1025},
      {"UKR", 21028, 1058}, {"ELL", 21029, 1032}, {"SVE", 21030, 1053},
  };
  return order;
}

// Exact, case-sensitive match; nullptr for an unknown code.
const LanguageInfo* FindLanguage(std::string_view code) {
  for (const LanguageInfo& l : LoadOrder())
    if (code == l.code) return &l;
  return nullptr;
}

bool clMsgTables::CreateLanguageTables(const ResourceReader& read, std::string_view userCode) {
  list_.reset(new (std::nothrow) clNorvObjectList);
  // Both pointers referred to tables of the replaced list, so they are cleared before anything can
  // fail.
  default_ = current_ = nullptr;
  if (!list_) return false;
  // Languages without a usable file are skipped, and the remaining ones keep this order in the
  // list.
  for (const LanguageInfo& l : LoadOrder()) LoadLanguageTable(read, l.resource, l.code);
  for (clMsgObject* t : Tables())
    if (std::string_view(t->code) == "ENG") default_ = t;
  if (!default_) default_ = static_cast<clMsgObject*>(list_->Head());
  current_ = default_;
  // An unknown user code leaves the default table current.
  if (!userCode.empty()) SelectLanguage(userCode);
  return true;
}

clMsgObject* clMsgTables::LoadLanguageTable(const ResourceReader& read, int resource,
                                            std::string_view code) {
  if (!list_ || !read) return nullptr;
  std::optional<std::vector<uint8_t>> bytes = read(resource);
  if (!bytes || !clMsgObject::IsLanguageFile(bytes->data(), bytes->size())) return nullptr;
  std::unique_ptr<clMsgObject> table(new (std::nothrow) clMsgObject);
  if (!table || !table->LoadFromBuffer(bytes->data(), bytes->size())) return nullptr;
  // Copies at most three letters, the length SelectLanguage compares.
  for (size_t i = 0; i < 3 && i < code.size(); ++i) table->code[i] = code[i];
  table->owner = list_.get();
  list_->Append(table.get());
  // Ownership is given up only after Append; on the earlier returns the unique_ptr frees the
  // table.
  return table.release();
}

std::optional<std::u16string_view> clMsgTables::GetMsg(int32_t id) {
  if (!list_) return std::nullopt;
  // The fall-back works per message: a text missing from the current table is taken from the
  // default, while other texts stay in the current language.
  if (current_)
    if (auto t = current_->GetText(id)) return t;
  if (default_) return default_->GetText(id);
  return std::nullopt;
}

std::string clMsgTables::GetLanguageCode() const {
  if (current_) return current_->code;
  if (default_) return default_->code;
  return {};
}

bool clMsgTables::SelectLanguage(std::string_view code) {
  // Shorter codes are refused and longer ones cut: "EN" fails, "ENGLISH" selects "ENG". On failure
  // the current table stays as it was.
  if (code.size() < 3) return false;
  code = code.substr(0, 3);
  for (clMsgObject* t : Tables()) {
    if (std::string_view(t->code) == code) {
      current_ = t;
      return true;
    }
  }
  return false;
}

std::vector<clMsgObject*> clMsgTables::Tables() const {
  std::vector<clMsgObject*> out;
  if (list_)
    for (clNorvObject* o = list_->Head(); o; o = o->next) out.push_back(static_cast<clMsgObject*>(o));
  // The cast relies on the list holding only clMsgObject entries, which is what LoadLanguageTable
  // appends.
  return out;
}

clMsgTables& MsgTables() {
  // Built on the first call, so it is ready whichever function is used first.
  static clMsgTables tables;
  return tables;
}
std::optional<std::u16string_view> GetMsg(int32_t id) { return MsgTables().GetMsg(id); }
std::string GetLanguageCode() { return MsgTables().GetLanguageCode(); }
bool SelectLanguage(std::string_view code) { return MsgTables().SelectLanguage(code); }
void SetCurrentLanguage(clMsgObject* table) { MsgTables().SetCurrentLanguage(table); }

bool InitLanguages(const ResourceReader& read, std::string_view storedLang) {
  if (!MsgTables().CreateLanguageTables(read, UserLanguageCode())) return false;
  // Runs after the environment's choice so that it wins; a stored code without a table leaves that
  // choice in place.
  if (!storedLang.empty()) MsgTables().SelectLanguage(storedLang);
  return true;
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string UserLanguageCode(const std::function<const char*(const char*)>& getenv) {
  const char* value = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(name);
    // A variable that is set but empty is passed over. The first one with a value decides alone,
    // even if its language turns out to have no code.
    if (v && *v) {
      value = v;
      break;
    }
  }
  if (!value) return {};
  // language[_territory][.codeset][@modifier]; the script may come as "zh_Hant" or "zh-Hant-TW".
  std::string locale = Lower(value);
  // Drops codeset and modifier: "de_at.utf-8@euro" becomes "de_at", and "c.utf-8" becomes "c",
  // which the next test catches.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale == "c" || locale == "posix") return "ENG";
  std::string lang = locale.substr(0, locale.find_first_of("_-"));
  // Keeps the leading separator: "zh-hant-tw" splits into "zh" and "-hant-tw". The whole-word test
  // below relies on it.
  std::string rest = lang.size() < locale.size() ? locale.substr(lang.size()) : std::string();
  if (lang == "zh") {
    for (const char* t : {"tw", "hk", "mo", "hant"}) {
      // A tag counts only as a whole subtag. In "-hant" the match at 1 follows a dash and ends at
      // the string's end, giving "CHT"; in "_two" the "tw" is followed by "o" and is rejected, and
      // the search goes on one character later.
      for (size_t p = rest.find(t); p != std::string::npos; p = rest.find(t, p + 1)) {
        bool startOk = p > 0 && (rest[p - 1] == '_' || rest[p - 1] == '-');
        size_t end = p + std::strlen(t);
        bool endOk = end == rest.size() || rest[end] == '_' || rest[end] == '-';
        if (startOk && endOk) return "CHT";
      }
    }
    return "CHS";
  }
  static const struct { const char* lang; const char* code; } kMap[] = {
      {"en", "ENG"}, {"ja", "JPN"}, {"ko", "KOR"}, {"fr", "FRA"}, {"de", "DEU"}, {"es", "ESN"},
      {"it", "ITA"}, {"pt", "PTG"}, {"tr", "TRK"}, {"pl", "PLK"}, {"th", "THA"}, {"ru", "RUS"},
      {"nl", "NLD"}, {"ar", "ARA"}, {"da", "DAN"}, {"lv", "LVI"}, {"et", "ETI"}, {"hu", "HUN"},
      {"cs", "CSY"}, {"lt", "LTH"}, {"hr", "HRV"}, {"sr", "SRB"}, {"sl", "SLV"}, {"ro", "ROM"},
      {"sk", "SKY"}, {"bg", "BGR"}, {"uk", "UKR"}, {"el", "ELL"}, {"sv", "SVE"},
  };
  // Compares the whole language part, so the territory has no influence: "pt_br" gives "PTG".
  for (const auto& m : kMap)
    if (lang == m.lang) return m.code;
  return {};
}

std::string UserLanguageCode() {
  return UserLanguageCode([](const char* name) { return std::getenv(name); });
}

std::optional<std::u16string> GetNativeLanguageName(std::string_view code) {
  static const struct { const char* code; const char16_t* name; } kNames[] = {
      {"ENG", u"English"}, {"CHT", u"繁體中文"}, {"CHS", u"简体中文"}, {"JPN", u"日本語"},
      {"KOR", u"한국어"}, {"FRA", u"Français"}, {"DEU", u"Deutsch"}, {"ESN", u"Español"},
      {"RUS", u"Русский"}, {"ITA", u"Italiano"}, {"PTG", u"Português"},
  };
  for (const auto& n : kNames)
    if (code == n.code) return std::u16string(n.name);
  // Some loadable languages, such as "ELL", have no entry, so callers must handle nullopt.
  return std::nullopt;
}

const char* GetLanguageFontName(std::string_view code) {
  if (code == "CHT") return "Noto Sans CJK TC";
  if (code == "CHS") return "Noto Sans CJK SC";
  if (code == "JPN") return "Noto Sans CJK JP";
  if (code == "KOR") return "Noto Sans CJK KR";
  // LanguageFont compares this name with its base family, so both spellings must stay the same.
  return "Liberation Sans";
}

int GetLanguageCharset() { return GetLanguageCharset(GetLanguageCode()); }

int GetLanguageCharset(std::string_view code) {
  const LanguageInfo* l = FindLanguage(code);
  // An unknown code gives 1, while a known language without a case below gives 0, as "ENG" (1033)
  // does.
  if (!l) return 1;
  switch (l->lcid) {
    case 1028: return 136;  // CHINESEBIG5_CHARSET
    case 2052: return 134;  // GB2312_CHARSET
    case 1041: return 128;  // SHIFTJIS_CHARSET
    case 1042: return 129;  // HANGUL_CHARSET
    // Serbian, 3098, is grouped with the Cyrillic languages, whereas Croatian, 1050, falls under
    // 238 below.
    case 1049: case 1026: case 1058: case 3098: return 204;  // RUSSIAN_CHARSET
    case 1032: return 161;  // GREEK_CHARSET
    case 1055: return 162;  // TURKISH_CHARSET
    case 1054: return 222;  // THAI_CHARSET
    case 1025: return 178;  // ARABIC_CHARSET
    case 1062: case 1061: case 1063: return 186;  // BALTIC_CHARSET
    case 1038: case 1029: case 1050: case 1060: case 1048: case 1045: case 1051: return 238;
    default: return 0;  // ANSI_CHARSET
  }
}

}  // namespace korv::ui
