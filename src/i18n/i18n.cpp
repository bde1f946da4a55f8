/*
 * Picks English or Chinese for a request and turns message keys into text. A request's language
 * texts are parsed into one preference list, ICU's matcher reduces that list to "zh" or "en", and
 * the resulting localizer looks keys up in the matching catalogue and fills their fields. The
 * catalogues sit in a shared bundle that is replaced whole under a mutex and not modified once
 * published. Lookups that come before any initialisation load the embedded catalogues themselves,
 * and a failed lookup or fill answers the key.
 */
#include "i18n/i18n.h"

#include <unicode/localematcher.h>
#include <unicode/locid.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "embed/embedded.h"
#include "model/settings.h"

namespace fl::i18n {

namespace {

using Catalogue = std::map<std::string, std::string>;

struct Bundle {
  Catalogue en;
  Catalogue zh;
};

// Guards the pointer only. Readers copy the shared_ptr under the lock and then read the const
// bundle without it.
std::mutex bundleMu;
std::shared_ptr<const Bundle> bundle;

Catalogue parseCatalogue(std::string_view text, const char* name) {
  Catalogue c;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("parsing catalogue ") + name + ": " + e.what());
  }
  // An empty document loads as a null node, so it is refused here too.
  if (!root.IsMap()) throw std::runtime_error(std::string("catalogue ") + name + " is not a mapping");
  // The catalogue is flat: a nested map or list as a value makes as<std::string>() throw.
  for (const auto& kv : root) c[kv.first.as<std::string>()] = kv.second.as<std::string>();
  return c;
}

std::shared_ptr<const Bundle> getBundle() {
  std::lock_guard lk(bundleMu);
  if (!bundle) {
    // Nobody initialised the bundle: try the embedded catalogues once, and
    // fall back to an empty bundle (every lookup answers its key).
    auto en = embed::FindEmbedded("locales/active.en.yaml");
    // Unlike InitBundleFromEmbedded, a missing or broken catalogue is tolerated. If only the
    // Chinese one fails to parse, the English one already stored stays usable. The result is kept
    // either way, so the load is not tried again.
    auto zh = embed::FindEmbedded("locales/active.zh.yaml");
    auto b = std::make_shared<Bundle>();
    try {
      if (en) b->en = parseCatalogue(*en, "active.en.yaml");
      if (zh) b->zh = parseCatalogue(*zh, "active.zh.yaml");
    } catch (...) {
    }
    bundle = b;
  }
  return bundle;
}

const icu::LocaleMatcher& matcher() {
  // Built on first use; the language makes concurrent first callers wait. If the build throws, the
  // next call tries again.
  static const icu::LocaleMatcher* m = [] {
    UErrorCode st = U_ZERO_ERROR;
    icu::Locale en("en"), zh("zh");
    icu::LocaleMatcher::Builder b;
    b.addSupportedLocale(en).addSupportedLocale(zh).setDefaultLocale(&en);
    auto* lm = new icu::LocaleMatcher(b.build(st));
    if (U_FAILURE(st)) throw std::runtime_error("building the language matcher failed");
    return lm;
  }();
  return *m;
}

bool validTag(std::string_view t) {
  if (t == "*") return true;
  if (t.empty()) return false;
  size_t i = 0;
  bool firstSub = true;
  // The bound is <= so that a trailing separator yields one more, empty subtag: "en-" is refused,
  // while "en" ends with i at 3.
  while (i <= t.size()) {
    size_t j = t.find_first_of("-_", i);
    if (j == std::string_view::npos) j = t.size();
    std::string_view sub = t.substr(i, j - i);
    if (sub.empty() || sub.size() > 8) return false;
    for (char c : sub) {
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool digit = c >= '0' && c <= '9';
      // The first subtag takes letters only, later ones digits as well: "es-419" passes, "419"
      // does not.
      if (firstSub ? !alpha : !(alpha || digit)) return false;
    }
    firstSub = false;
    i = j + 1;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void InitBundle(std::string_view enYaml, std::string_view zhYaml) {
  // Both texts are parsed before the lock is taken, so a throw leaves the earlier bundle in place.
  auto b = std::make_shared<Bundle>();
  b->en = parseCatalogue(enYaml, "active.en.yaml");
  b->zh = parseCatalogue(zhYaml, "active.zh.yaml");
  std::lock_guard lk(bundleMu);
  bundle = b;
}

Status InitBundleFromEmbedded() {
  auto en = embed::FindEmbedded("locales/active.en.yaml");
  auto zh = embed::FindEmbedded("locales/active.zh.yaml");
  if (!en || !zh) return Err("message catalogues are not embedded in this build");
  try {
    InitBundle(*en, *zh);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  return Ok();
}

std::vector<std::string> ParseAcceptLanguage(std::string_view text, bool* ok) {
  if (ok) *ok = true;
  struct Entry {
    std::string tag;
    double q;
  };
  std::vector<Entry> entries;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t c = rest.find(',');
    std::string_view item = trim(rest.substr(0, c));
    // The last item needs its own case: npos + 1 wraps to 0 and would yield the same rest forever.
    rest = c == std::string_view::npos ? std::string_view{} : rest.substr(c + 1);
    if (item.empty()) continue;
    double q = 1.0;
    size_t semi = item.find(';');
    std::string_view tag = trim(item.substr(0, semi));
    if (semi != std::string_view::npos) {
      std::string_view param = trim(item.substr(semi + 1));
      if (param.size() < 3 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') {
        if (ok) *ok = false;
        return {};
      }
      std::string num(param.substr(2));
      char* end = nullptr;
      q = std::strtod(num.c_str(), &end);
      // The number must use up the whole parameter, so "q=0.5;x=1" fails the entire list, not just
      // its item.
      if (num.empty() || *end != '\0' || q < 0 || q > 1) {
        if (ok) *ok = false;
        return {};
      }
    }
    if (!validTag(tag)) {
      if (ok) *ok = false;
      return {};
    }
    if (q == 0) continue;  // explicitly not wanted
    entries.push_back({std::string(tag), q});
  }
  // Stable, so equal weights keep the order they were written in: "en;q=0.5,zh,fr;q=0.5" gives zh,
  // en, fr.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.q > b.q; });
  std::vector<std::string> out;
  for (auto& e : entries)
    if (e.tag != "*") out.push_back(e.tag);
  return out;
}

std::string MatchLanguage(const std::vector<std::string>& prefs) {
  std::vector<icu::Locale> locs;
  for (const auto& p : prefs) {
    UErrorCode st = U_ZERO_ERROR;
    icu::Locale l = icu::Locale::forLanguageTag(p, st);
    if (U_SUCCESS(st) && !l.isBogus()) locs.push_back(l);
  }
  if (locs.empty()) return "en";
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale::RangeIterator<std::vector<icu::Locale>::iterator> it(locs.begin(), locs.end());
  const icu::Locale* best = matcher().getBestMatch(it, st);
  if (U_FAILURE(st) || !best) return "en";
  return std::string(best->getLanguage()) == "zh" ? "zh" : "en";
}

// prefs_ is declared before lang_ and so is initialised first; MatchLanguage reads the member, not
// the moved-from parameter.
Localizer::Localizer(std::vector<std::string> prefs) : prefs_(std::move(prefs)), lang_(MatchLanguage(prefs_)) {}

std::string Localizer::T(const std::string& key, const Data* data) const {
  // Holding the pointer keeps cat and it valid if InitBundle swaps the bundle meanwhile.
  auto b = getBundle();
  const Catalogue& cat = lang_ == "zh" ? b->zh : b->en;
  auto it = cat.find(key);
  if (it == cat.end()) return key;
  std::string out;
  if (!FillTemplate(it->second, data, out)) return key;
  return out;
}

// For "Hi {{ .Name }}!" and Name "Ann", open is 3 and close is 12, the trimmed field is ".Name",
// and scanning resumes at 14, giving "Hi Ann!". Inserted values are not scanned for fields. On
// false, out may hold a partial text.
bool FillTemplate(const std::string& tmpl, const Data* data, std::string& out) {
  out.clear();
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find("{{", i);
    if (open == std::string::npos) {
      out.append(tmpl, i, std::string::npos);
      break;
    }
    size_t close = tmpl.find("}}", open + 2);
    if (close == std::string::npos) return false;
    out.append(tmpl, i, open - i);
    std::string_view field = trim(std::string_view(tmpl).substr(open + 2, close - open - 2));
    if (field.size() < 2 || field[0] != '.') return false;
    std::string name(field.substr(1));
    if (!data || !data->is_object() || !data->contains(name)) return false;
    const auto& v = (*data)[name];
    // Strings go in raw because dump() would put quotes around them; a number such as 3 becomes
    // "3".
    if (v.is_string()) out += v.get<std::string>();
    else out += v.dump();
    i = close + 2;
  }
  return true;
}

std::shared_ptr<Localizer> LocalizerFor(const http::Request& r) {
  std::vector<std::string> prefs;
  auto add = [&](const std::string& text) {
    if (text.empty()) return;
    bool ok = false;
    auto tags = ParseAcceptLanguage(text, &ok);
    if (!ok) return;
    // Weights order tags only within one source: "en;q=0.1" in X-Locale still comes ahead of "zh"
    // in Accept-Language.
    prefs.insert(prefs.end(), tags.begin(), tags.end());
  };
  add(r.header.Get("X-Locale"));
  if (auto c = r.CookieValue(model::SettingsOf(r).ScopedCookieName("fernlathe-locale"))) add(*c);
  add(r.header.Get("Accept-Language"));
  return std::make_shared<Localizer>(std::move(prefs));
}

}  // namespace fl::i18n
