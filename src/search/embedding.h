// The client of the embeddings service: an OpenAI-style interface
// (POST /v1/embeddings, GET /v1/models) reached through the server's one
// outgoing HTTP client. Its address, model and key can be replaced while the
// server runs (a settings change); each request uses the values of the
// moment it starts. The vector width is learned from the first answer and
// forgotten when the configuration changes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace fl::http {
class HttpClient;
}

namespace fl::search {

using Embedding = std::vector<double>;

struct EmbeddingConfig {
  std::string BaseURL;
  std::string Model;
  std::string APIKey;
  bool operator==(const EmbeddingConfig&) const = default;
};

class EmbeddingClient {
 public:
  // The whole exchange of one request is limited to `timeout`.
  EmbeddingClient(const http::HttpClient& http, EmbeddingConfig cfg,
                  std::chrono::milliseconds timeout = std::chrono::seconds(120));

  // Replaces address, model and key (trailing "/" of the address removed);
  // a real change forgets the learned width and moves Generation().
  void Configure(EmbeddingConfig cfg);
  EmbeddingConfig Config() const;
  // Whether both the address and the model are set.
  bool Configured() const;
  uint64_t Generation() const { return generation_.load(); }

  // One vector per text in text order; a text the service gave no vector
  // for has an empty one.
  Result<std::vector<Embedding>> EmbedBatch(const ContextPtr& ctx, const std::vector<std::string>& texts);
  Result<Embedding> Embed(const ContextPtr& ctx, const std::string& text);

  struct Health {
    bool reachable = false;
    bool modelAvailable = false;
  };
  // An error only when the service answered something unusable; a refused
  // or timed-out connection is simply "not reachable".
  Result<Health> IsHealthy(const ContextPtr& ctx);

  // Whether the indexer's last health check found the service usable;
  // searches read it to choose their mode.
  bool Healthy() const { return healthy_.load(); }
  void SetHealthy(bool v) { healthy_ = v; }

  int64_t Dim() const { return dim_.load(); }
  void ForgetDim() { dim_ = 0; }

 private:
  const http::HttpClient& http_;
  std::chrono::milliseconds timeout_;
  mutable std::mutex mu_;
  EmbeddingConfig cfg_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int64_t> dim_{0};
  std::atomic<bool> healthy_{false};
};

}  // namespace fl::search
