/*
 * Turns a constant table of model providers into a map keyed by id, and answers lookups from it.
 * The map is built from the rows on the first call of ProviderRegistry, which joins each host with
 * its paths into full endpoints; FindProviderSpec then hands out copies of single entries. ToJSON
 * writes the part of an entry that is meant for output.
 */
#include "model/providers.h"

namespace fl::model {

namespace {

// One provider as string literals. A value that does not apply is "" and never a null pointer,
// because the fields are turned into std::string and endpoint reads the first character of the
// path. Rows are filled by position, so two swapped strings would still compile.
struct Row {
  const char* id;
  const char* name;
  const char* envVar;
  const char* host;
  const char* chatPath;
  const char* modelsPath;
  const char* format;
};

// Each endpoint is the provider's public API service followed by its path.
constexpr Row kRows[] = {
    {"openai", "OpenAI", "OPENAI_API_KEY", "https://api.openai.com", "/v1/chat/completions", "/v1/models", "openai"},
    {"anthropic", "Anthropic", "ANTHROPIC_API_KEY", "https://api.anthropic.com", "/v1/messages", "", "anthropic"},
    {"deepseek", "DeepSeek", "DEEPSEEK_API_KEY", "https://api.deepseek.com", "/v1/chat/completions", "/v1/models", "openai"},
    {"groq", "Groq", "GROQ_API_KEY", "https://api.groq.com", "/openai/v1/chat/completions", "/openai/v1/models", "openai"},
    {"openrouter", "OpenRouter", "OPENROUTER_API_KEY", "https://openrouter.ai", "/api/v1/chat/completions", "/api/v1/models", "openai"},
    {"cerebras", "Cerebras", "CEREBRAS_API_KEY", "https://api.cerebras.ai", "/v1/chat/completions", "/v1/models", "openai"},
    {"xai", "xAI Grok", "XAI_API_KEY", "https://api.x.ai", "/v1/chat/completions", "/v1/models", "openai"},
    {"mistral", "Mistral", "MISTRAL_API_KEY", "https://api.mistral.ai", "/v1/chat/completions", "/v1/models", "openai"},
    {"fireworks", "Fireworks", "FIREWORKS_API_KEY", "https://api.fireworks.ai", "/inference/v1/messages", "", "anthropic"},
    {"minimax", "MiniMax", "MINIMAX_API_KEY", "https://api.minimax.io", "/anthropic/v1/messages", "", "anthropic"},
    {"minimax-cn", "MiniMax (China)", "MINIMAX_API_KEY", "https://api.minimaxi.com", "/anthropic/v1/messages", "", "anthropic"},
    {"kimi-coding", "Kimi For Coding", "KIMI_API_KEY", "https://api.kimi.com", "/coding/v1/messages", "", "anthropic"},
    {"moonshotai", "Moonshot AI", "MOONSHOT_API_KEY", "https://api.moonshot.ai", "/v1/chat/completions", "/v1/models", "openai"},
    {"moonshotai-cn", "Moonshot AI (China)", "MOONSHOT_API_KEY", "https://api.moonshot.cn", "/v1/chat/completions", "/v1/models", "openai"},
    {"xiaomi", "Xiaomi MiMo", "XIAOMI_API_KEY", "https://api.xiaomimimo.com", "/v1/chat/completions", "/v1/models", "openai"},
    {"xiaomi-token-plan-cn", "Xiaomi MiMo Token Plan (China)", "XIAOMI_TOKEN_PLAN_CN_API_KEY", "https://token-plan-cn.xiaomimimo.com", "/v1/chat/completions", "/v1/models", "openai"},
    {"xiaomi-token-plan-ams", "Xiaomi MiMo Token Plan (Amsterdam)", "XIAOMI_TOKEN_PLAN_AMS_API_KEY", "https://token-plan-ams.xiaomimimo.com", "/v1/chat/completions", "/v1/models", "openai"},
    {"xiaomi-token-plan-sgp", "Xiaomi MiMo Token Plan (Singapore)", "XIAOMI_TOKEN_PLAN_SGP_API_KEY", "https://token-plan-sgp.xiaomimimo.com", "/v1/chat/completions", "/v1/models", "openai"},
    {"zai", "ZAI", "ZAI_API_KEY", "https://api.z.ai", "/api/coding/paas/v4/chat/completions", "/api/coding/paas/v4/models", "openai"},
    {"huggingface", "Hugging Face", "HF_API_KEY", "https://router.huggingface.co", "/v1/chat/completions", "/v1/models", "openai"},
    {"opencode", "OpenCode Zen", "OPENCODE_API_KEY", "https://opencode.ai", "/zen/chat/completions", "/zen/models", "openai"},
    {"vercel-ai-gateway", "Vercel AI Gateway", "AI_GATEWAY_API_KEY", "https://ai-gateway.vercel.sh", "/v1/messages", "", "anthropic"},
    {"amazon-bedrock", "Amazon Bedrock", "", "", "", "", ""},
    {"azure-openai-responses", "Azure OpenAI Responses", "AZURE_OPENAI_API_KEY", "", "", "", ""},
    {"cloudflare-ai-gateway", "Cloudflare AI Gateway", "CLOUDFLARE_API_KEY", "", "", "", ""},
    {"cloudflare-workers-ai", "Cloudflare Workers AI", "CLOUDFLARE_API_KEY", "", "", "", ""},
    {"google-vertex", "Google Vertex AI", "", "", "", "", ""},
};

// Nothing is put between the two parts, so a path must begin with "/". An empty path gives ""
// rather than the bare host: the "anthropic" row has a host but no models path, so its
// ModelsEndpoint is empty.
std::string endpoint(const char* host, const char* path) {
  if (!*path) return "";
  return std::string(host) + path;
}

}  // namespace

// The local static is initialised once even when several threads make the first call, and the
// reference stays good until static objects are destroyed at exit. Iteration follows the sorted
// ids, not the table: "amazon-bedrock" comes before "openai".
const std::map<std::string, ProviderSpec>& ProviderRegistry() {
  static const std::map<std::string, ProviderSpec> registry = [] {
    std::map<std::string, ProviderSpec> m;
    for (const auto& r : kRows) {
      // Values go by position and must follow the field order of ProviderSpec. Assigning through
      // m[r.id] means that a second row with the same id would silently replace the first, so ids
      // must be unique.
      m[r.id] = ProviderSpec{r.id, r.name, r.envVar, endpoint(r.host, r.chatPath),
                             endpoint(r.host, r.modelsPath), r.format, true};
    }
    return m;
  }();
  return registry;
}

// The result is a copy, so a caller may change it without touching the shared registry. An empty
// or unknown id gives nullopt.
std::optional<ProviderSpec> FindProviderSpec(const std::string& id) {
  if (id.empty()) return std::nullopt;
  const auto& reg = ProviderRegistry();
  auto it = reg.find(id);
  if (it == reg.end()) return std::nullopt;
  return it->second;
}

// Keys come out in the order they are set here. An empty EnvVar is still written, as "". A new
// field of ProviderSpec stays out of the output until it is added here.
nlohmann::ordered_json ToJSON(const ProviderSpec& p) {
  nlohmann::ordered_json j;
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["envVar"] = p.EnvVar;
  return j;
}

}  // namespace fl::model
