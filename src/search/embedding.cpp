/*
 * Builds the JSON requests for vectors and for the model list, sends them through the shared HTTP
 * client and checks the shape of an answer before using its values. A request works on its own
 * copy of the configuration, taken under mu_, so the lock is not held while the network is waited
 * for. Configure and EmbedBatch meet in dim_ and generation_: the first clears the width and moves
 * the count, the second stores a width only while the count stands still. Health checks leave both
 * alone.
 */
#include "search/embedding.h"

#include "http/client.h"
#include "log/log.h"
#include "model/json.h"

namespace fl::search {

namespace {

// "a/b//" becomes "a/b"; a text of slashes alone becomes empty, which Configured() counts as not
// set.
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

EmbeddingClient::EmbeddingClient(const http::HttpClient& http, EmbeddingConfig cfg, std::chrono::milliseconds timeout)
    : http_(http), timeout_(timeout) {
  cfg.BaseURL = trimSlashes(cfg.BaseURL);
  cfg_ = std::move(cfg);
}

void EmbeddingClient::Configure(EmbeddingConfig cfg) {
  cfg.BaseURL = trimSlashes(cfg.BaseURL);
  std::lock_guard g(mu_);
  // Compared after trimming, so an address that differs only in trailing slashes keeps the width
  // and the generation.
  if (cfg == cfg_) return;
  cfg_ = std::move(cfg);
  dim_ = 0;
  generation_.fetch_add(1);
  // The key is never logged, and the address only without user information.
  log::Info("rag: embedding client reconfigured", {{"model", cfg_.Model}, {"url", http::RedactURL(cfg_.BaseURL)}});
}

EmbeddingConfig EmbeddingClient::Config() const {
  std::lock_guard g(mu_);
  return cfg_;
}

bool EmbeddingClient::Configured() const {
  auto c = Config();
  return !c.BaseURL.empty() && !c.Model.empty();
}

Result<std::vector<Embedding>> EmbeddingClient::EmbedBatch(const ContextPtr& ctx, const std::vector<std::string>& texts) {
  // Besides saving a request, this guarantees that slots[0] exists further down.
  if (texts.empty()) return std::vector<Embedding>{};
  auto cfg = Config();
  uint64_t gen = generation_.load();
  http::ClientRequest req;
  req.method = "POST";
  req.url = cfg.BaseURL + "/v1/embeddings";
  req.headers.push_back({"Content-Type", "application/json"});
  if (!cfg.APIKey.empty()) req.headers.push_back({"Authorization", "Bearer " + cfg.APIKey});
  // dump() throws on text that is not valid UTF-8; callers get that as an error result.
  try {
    req.body = model::Json{{"model", cfg.Model}, {"input", texts}}.dump();
  } catch (const std::exception& e) {
    return Err(std::string("marshal embed request: ") + e.what());
  }
  req.timeout = timeout_;
  req.ctx = ctx;
  auto resp = http_.Do(req);
  if (!resp) return Err("embed request: " + resp.error());
  if (resp->status != 200)
    return Err("embedding API returned status " + std::to_string(resp->status) + ": " + resp->body);
  auto j = model::Json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("decode embed response: invalid JSON");
  auto data = j.find("data");
  if (data != j.end() && !data->is_null() && !data->is_array()) return Err("decode embed response: data is not a list");
  if (data == j.end() || data->is_null() || data->empty())
    return Err("embedding API returned empty data for model " + cfg.Model);
  // Vectors are placed by index, not by arrival: for three texts, items with index 2 and 0 fill
  // those slots and leave slot 1 empty.
  std::vector<Embedding> slots(texts.size());
  for (const auto& item : *data) {
    if (!item.is_object()) return Err("decode embed response: item is not an object");
    int64_t idx = 0;
    if (auto it = item.find("index"); it != item.end()) {
      if (!it->is_number_integer()) return Err("decode embed response: index is not an integer");
      idx = it->get<int64_t>();
    }
    // An unsigned value too large for int64_t has turned negative by now, so it is refused here as
    // well.
    if (idx < 0 || idx >= int64_t(texts.size()))
      return Err("embedding API returned out-of-range index " + std::to_string(idx));
    Embedding v;
    if (auto it = item.find("embedding"); it != item.end() && !it->is_null()) {
      if (!it->is_array()) return Err("decode embed response: embedding is not a list");
      v.reserve(it->size());
      for (const auto& x : *it) {
        if (!x.is_number()) return Err("decode embed response: embedding value is not a number");
        v.push_back(x.get<double>());
      }
    }
    // An item without a vector fails the whole batch, while a text with no item at all just keeps
    // its empty slot.
    if (v.empty())
      return Err("embedding API returned empty embedding at index " + std::to_string(idx) + " for model " + cfg.Model);
    slots[size_t(idx)] = std::move(v);
  }
  // The width belongs to the configuration the request was made with.
  int64_t zero = 0;
  // The exchange succeeds only from 0, so a later answer of another width does not replace the
  // first. If the generation was 4 at the start and is 5 now, the vectors are still returned but
  // their width is not learned.
  if (!slots[0].empty() && generation_.load() == gen && dim_.compare_exchange_strong(zero, int64_t(slots[0].size())))
    log::Info("rag: auto-detected embedding dimension", {{"dim", int64_t(slots[0].size())}});
  return slots;
}

Result<Embedding> EmbeddingClient::Embed(const ContextPtr& ctx, const std::string& text) {
  auto r = EmbedBatch(ctx, {text});
  if (!r) return Err(r.error());
  if (r->empty() || (*r)[0].empty()) return Err("embed: no results returned");
  return std::move((*r)[0]);
}

Result<EmbeddingClient::Health> EmbeddingClient::IsHealthy(const ContextPtr& ctx) {
  auto cfg = Config();
  http::ClientRequest req;
  req.method = "GET";
  req.url = cfg.BaseURL + "/v1/models";
  if (!cfg.APIKey.empty()) req.headers.push_back({"Authorization", "Bearer " + cfg.APIKey});
  req.timeout = timeout_;
  req.ctx = ctx;
  auto resp = http_.Do(req);
  if (!resp) return Health{};
  // A service without a model list counts as usable.
  if (resp->status == 404) return Health{true, true};
  if (resp->status != 200) return Err("models API returned status " + std::to_string(resp->status));
  auto j = model::Json::parse(resp->body, nullptr, false);
  // For anything but an object, end() is a mere filler: the next test rejects j before data is
  // looked at.
  auto data = j.is_object() ? j.find("data") : j.end();
  if (j.is_discarded() || !j.is_object() || (data != j.end() && !data->is_null() && !data->is_array()))
    return Err("decode models response: invalid JSON");
  int64_t listed = 0;
  if (data != j.end() && data->is_array()) {
    for (const auto& m : *data) {
      ++listed;
      if (!m.is_object()) continue;
      auto id = m.find("id");
      if (id == m.end() || !id->is_string()) continue;
      const auto& s = id->get_ref<const std::string&>();
      // A model "m1" matches "m1" and "m1:latest" but not "m1-large"; rfind from position 0 tests
      // the beginning only.
      if (s == cfg.Model || s.rfind(cfg.Model + ":", 0) == 0) return Health{true, true};
    }
  }
  // A missing or null list also ends here, with a count of 0.
  log::Warn("embedding service reachable but model not found", {{"model", cfg.Model}, {"available_models", listed}});
  return Health{true, false};
}

}  // namespace fl::search
