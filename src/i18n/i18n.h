// Message catalogues (English and Chinese) and per-request localisers.
//
// The bundle is built once at start-up from the two YAML catalogues compiled
// into the executable; a localiser holds one request's language preferences
// and looks keys up in the best-matching catalogue.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "http/types.h"

namespace fl::i18n {

// Template data: an object whose members fill {{.Name}} fields.
using Data = nlohmann::ordered_json;

// Builds the bundle from the catalogue texts. Throws std::runtime_error when
// a catalogue does not parse. Replaces an earlier bundle (tests).
void InitBundle(std::string_view enYaml, std::string_view zhYaml);
// Builds the bundle from the embedded "locales/active.*.yaml" files; fails
// when a catalogue is missing or broken.
Status InitBundleFromEmbedded();

// Parses an Accept-Language list ("zh-CN,zh;q=0.9,en;q=0.8") into tags
// ordered by weight. ok is false when the text does not parse.
std::vector<std::string> ParseAcceptLanguage(std::string_view text, bool* ok);
// "zh" or "en": the catalogue language that best matches the preferences by
// BCP 47 matching; English when nothing matches.
std::string MatchLanguage(const std::vector<std::string>& prefs);

class Localizer {
 public:
  explicit Localizer(std::vector<std::string> prefs);
  const std::string& Language() const { return lang_; }
  // The key's text filled with data; the key itself when the catalogue has
  // no text for it or a field cannot be filled.
  std::string T(const std::string& key, const Data* data = nullptr) const;

 private:
  std::vector<std::string> prefs_;
  std::string lang_;
};

// The preference list of a request: the "X-Locale" header, the first
// port-scoped "fernlathe-locale" cookie, then "Accept-Language"; texts that
// do not parse are skipped.
std::shared_ptr<Localizer> LocalizerFor(const http::Request& r);

// Fills {{.Name}} fields; false when a field has no value in data.
bool FillTemplate(const std::string& tmpl, const Data* data, std::string& out);

}  // namespace fl::i18n
