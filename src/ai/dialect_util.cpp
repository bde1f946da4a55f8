/*
 * Reads one line of agent output as a JSON object and hands out its members under fixed typing
 * rules, with helpers for error texts, session ids and retry notices. A parser decodes the line
 * with ParseObjectLine, wraps the object in Fields, reads the members it needs and then checks
 * ok(), since a wrong type is recorded and not thrown. Fields keeps a pointer to the decoded
 * object, so that object must outlive it.
 */
#include "ai/dialect_util.h"

#include <openssl/rand.h>

#include <random>

namespace fl::ai::dialect {

bool ParseObjectLine(const std::string& line, json& out, std::string& err) {
  // The last argument turns exceptions off, so bad input yields a discarded value that the next
  // test catches.
  out = json::parse(line, nullptr, false);
  if (out.is_discarded()) {
    err = "invalid JSON";
    return false;
  }
  if (!out.is_object()) {
    err = "JSON value is not an object";
    return false;
  }
  return true;
}

// The single place where absent and null become the same thing. The result points into the decoded
// object and is not a copy.
const json* Fields::get(const char* key) const {
  if (!obj_) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Fields::Str(const char* key) {
  const json* v = get(key);
  if (!v) return {};
  if (!v->is_string()) {
    // Reading goes on after a failure with an empty value, and only the first failure's text is
    // kept.
    fail(std::string("member \"") + key + "\" is not a string");
    return {};
  }
  return v->get<std::string>();
}

std::optional<int64_t> Fields::OptInt(const char* key) {
  const json* v = get(key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // 12.0 reads as 12; a fraction is not an integer.
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  fail(std::string("member \"") + key + "\" is not an integer");
  return std::nullopt;
}

int64_t Fields::Int(const char* key) { return OptInt(key).value_or(0); }

double Fields::Num(const char* key) {
  const json* v = get(key);
  if (!v) return 0;
  // Integers pass too, so a cost printed as 2 reads as 2.0.
  if (!v->is_number()) {
    fail(std::string("member \"") + key + "\" is not a number");
    return 0;
  }
  return v->get<double>();
}

bool Fields::Bool(const char* key) {
  const json* v = get(key);
  if (!v) return false;
  if (!v->is_boolean()) {
    fail(std::string("member \"") + key + "\" is not a boolean");
    return false;
  }
  return v->get<bool>();
}

bool Fields::Has(const char* key) const { return get(key) != nullptr; }

// Goes past get() on purpose, because an explicit null must come back as the text "null" here. It
// never marks the record as failed.
std::optional<std::string> Fields::Raw(const char* key) const {
  if (!obj_) return std::nullopt;
  auto it = obj_->find(key);
  if (it == obj_->end()) return std::nullopt;
  return Dump(*it);
}

// A failure inside the nested object is noted only by that object's own reader, until Absorb
// brings it over.
const json* Fields::Object(const char* key) {
  const json* v = get(key);
  if (v && !v->is_object()) {
    fail(std::string("member \"") + key + "\" is not an object");
    return nullptr;
  }
  return v;
}

const json* Fields::Array(const char* key) {
  const json* v = get(key);
  if (v && !v->is_array()) {
    fail(std::string("member \"") + key + "\" is not an array");
    return nullptr;
  }
  return v;
}

// With the replace handler, invalid UTF-8 in a string does not make dump throw, as the library's
// default would.
std::string Dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string ErrorText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_object()) return "";
  auto text = [](const json& o, const char* k) {
    auto m = o.find(k);
    return m != o.end() && m->is_string() ? m->get<std::string>() : std::string();
  };
  // The nested message is preferred: {"name":"APIError","data":{"message":"quota"}} gives "quota".
  // An empty one falls through to the outer members.
  if (auto d = v.find("data"); d != v.end() && d->is_object())
    if (std::string m = text(*d, "message"); !m.empty()) return m;
  for (const char* k : {"message", "error", "name"})
    if (std::string m = text(v, k); !m.empty()) return m;
  return "";
}

bool IsSafeSessionID(std::string_view id) {
  if (id.empty() || id.front() == '-') return false;
  for (char c : id) {
    // Slashes and dots fail this test, so an id such as "../x" cannot name another directory.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}


std::string ModelRetryText(int64_t attempt, int64_t most, const std::string& why) {
  std::string text = "The model call failed";
  if (!why.empty()) text += " (" + why + ")";
  text += "; retrying";
  // ModelRetryText(2, 5, "timeout") ends in "(attempt 2 of 5)". Without an attempt number the
  // total is not shown either.
  if (attempt > 0) text += " (attempt " + std::to_string(attempt) + (most > 0 ? " of " + std::to_string(most) : "") + ")";
  return text;
}

}  // namespace fl::ai::dialect
