/*
 * Seals agents' API keys before they reach the database and opens them again on the way out. A
 * save takes the cached key, encrypts the text with a fresh nonce and upserts the Base64 forms; a
 * load runs the same steps backwards. The cached key and the pre-rotation key are the shared
 * state, each behind its own lock, and no method holds both locks at once. Rotation opens all rows
 * first, then installs the new key, rewrites the rows in one transaction and removes the old
 * secret last.
 */
#include "service/api_keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "log/log.h"
#include "db/database.h"

namespace fl::service {

namespace {

// Sealing and opening share these two sizes. Changing either makes rows that are already stored
// impossible to open.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// HKDF salt (14 characters) and info (23 characters). Every stored key
// depends on them: they must never change once keys exist.
std::string hkdfSalt() { return std::string("fernlathe") + "-salt"; }
std::string hkdfInfo() { return std::string("fernlathe") + "-agent-" + "api-key"; }

// Takes the oldest error off this thread's OpenSSL queue, so a second call reports the next one.
// Entries left over from an earlier failure would be reported first.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes. The bytes 0x41 0x42 give v
// = 0x414200, indexes 16, 20 and 8, and so "QUI=". A 12-byte nonce becomes 16 characters without
// padding.
std::string b64Encode(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kB64[v & 63] : '=';
  }
  return out;
}

// Strict standard Base64 with padding; false on any other input.
bool b64Decode(const std::string& s, std::string& out, std::string& err) {
  out.clear();
  // The position reported is the start of the incomplete group: 6 characters give byte 4.
  if (s.size() % 4 != 0) {
    err = fmt::format("illegal base64 data at input byte {}", s.size() - s.size() % 4);
    return false;
  }
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = s[i + k];
      // Padding counts only in the last group and only as its third or fourth character. Anywhere
      // else '=' falls through to val(), which rejects it.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      // After a '=' nothing but another '=' may follow: "QQ=A" fails at byte 3. The pad test comes
      // first, so v[k] stays unset only on the path that returns.
      if (pad || (v[k] = val(c)) < 0) {
        err = fmt::format("illegal base64 data at input byte {}", i + k);
        return false;
      }
    }
    uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Each '=' takes one byte off the group: "QUI=" gives w = 0x414200 with pad 1, so 0x41 and
    // 0x42 are appended and the last byte is dropped.
    out += char((w >> 16) & 0xff);
    if (pad < 2) out += char((w >> 8) & 0xff);
    if (pad < 1) out += char(w & 0xff);
  }
  return true;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

// A transaction seen as a Writer: its statements run inside it.
class TxWriter : public sqlite::Writer {
 public:
  explicit TxWriter(db::Tx& tx) : tx_(tx) {}
  sqlite::Rows Query(std::string_view sql, const sqlite::Args& args) override { return tx_.Query(sql, args); }
  // The context is dropped here and in QueryRowContext; the statement runs exactly as it does
  // without one.
  sqlite::Rows QueryContext(const ContextPtr&, std::string_view sql, const sqlite::Args& args) override {
    return tx_.Query(sql, args);
  }
  sqlite::Row QueryRow(std::string_view sql, const sqlite::Args& args) override { return tx_.QueryRow(sql, args); }
  sqlite::Row QueryRowContext(const ContextPtr&, std::string_view sql, const sqlite::Args& args) override {
    return tx_.QueryRow(sql, args);
  }
  sqlite::ExecResult Exec(std::string_view sql, const sqlite::Args& args) override { return tx_.Exec(sql, args); }

 private:
  // Held by reference: the transaction must outlive this writer, and committing or rolling back
  // stays with its owner.
  db::Tx& tx_;
};

struct RawKeyRow {
  std::string agentID, provider, customURL, encrypted, nonce;
};

// Copies the whole table, still sealed, so that decryption starts after the query has ended. The
// indexes follow the column order of the SELECT. A sqlite::Error passes through to the callers,
// which turn it into their own messages.
std::vector<RawKeyRow> readRawKeys(db::Database& database) {
  std::vector<RawKeyRow> out;
  for (const auto& r : database.ReadQuery(
           "SELECT agent_id, provider, custom_url, encrypted_key, key_nonce FROM agent_api_keys ORDER BY id")) {
    out.push_back({r[0].Text(), r[1].Text(), r[2].Text(), r[3].Text(), r[4].Text()});
  }
  return out;
}

}  // namespace

// Derives nothing yet: the secret is read when a key is first needed. The database is kept by
// reference and must outlive the vault.
KeyVault::KeyVault(db::Database& database, std::string dataDir, std::string fallbackSecret)
    : db_(database), dataDir_(std::move(dataDir)), fallback_(std::move(fallbackSecret)) {}

std::string GeneratedPasswordPath(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / "auto-password").string();
}

// The service:: prefix is needed because the member's name hides the free function of the same
// name.
std::string KeyVault::GeneratedPasswordPath() const { return service::GeneratedPasswordPath(dataDir_); }

std::string KeyVault::KeySecretWithoutFile() const {
  // A variable that is set but empty counts as set: it gives the empty secret, not the fallback.
  if (const char* env = getenv("FERNLATHE_KEY_SECRET")) return env;
  return fallback_;
}

// The file's bytes are the secret as they stand, so a trailing newline is part of it and editing
// one changes the derived key. An empty file that opens also wins over the variable.
std::string KeyVault::CurrentKeySecret() const {
  std::string content;
  if (readFile(GeneratedPasswordPath(), content)) return content;
  return KeySecretWithoutFile();
}

// Returns a copy, so the lock is released before the caller starts decrypting.
std::optional<EncryptionKey> KeyVault::preRotationKey() const {
  std::shared_lock lk(prevMu_);
  return preRotation_;
}

void KeyVault::setPreRotationKey(std::optional<EncryptionKey> k) {
  std::unique_lock lk(prevMu_);
  preRotation_ = k;
}

// Puts a key in force without looking at the secret. Rotation needs this because the password file
// still exists at that point, and deriving from CurrentKeySecret would bring the old key back.
void KeyVault::setCachedKey(const EncryptionKey& k) {
  std::unique_lock lk(cacheMu_);
  cache_ = k;
}

// The same secret gives the same 32 bytes on both paths below, so it does not matter which of them
// sealed a row.
EncryptionKey DeriveKeyFromSecret(const std::string& secret) {
  EncryptionKey key{};
  std::string salt = hkdfSalt(), info = hkdfInfo();
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr,
                                                                EVP_KDF_CTX_free);
  // OpenSSL's HKDF refuses an empty input key, and the empty secret is a
  // valid one: it goes through the same RFC 5869 steps done by hand below.
  if (ctx && !secret.empty()) {
    // These parameters hold pointers, not copies, which is why salt and info are named locals that
    // live until the derivation is done.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end()};
    // If the provider fails, control goes on to the manual steps instead of reporting an error.
    if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) == 1) return key;
  }
  // RFC 5869: PRK = HMAC(salt, IKM); T(1) = HMAC(PRK, info || 0x01). One block
  // gives the 32 bytes.
  unsigned char prk[EVP_MAX_MD_SIZE];
  unsigned int prkLen = 0;
  HMAC(EVP_sha256(), salt.data(), int(salt.size()), reinterpret_cast<const unsigned char*>(secret.data()),
       secret.size(), prk, &prkLen);
  std::string block = info + '\x01';
  unsigned char okm[EVP_MAX_MD_SIZE];
  unsigned int okmLen = 0;
  HMAC(EVP_sha256(), prk, int(prkLen), reinterpret_cast<const unsigned char*>(block.data()), block.size(), okm,
       &okmLen);
  std::copy(okm, okm + key.size(), key.begin());
  // OPENSSL_cleanse is used because a plain memset of a buffer that is never read again may be
  // optimized away.
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(okm, sizeof okm);
  return key;
}

EncryptionKey KeyVault::DeriveEncryptionKey() {
  {
    std::shared_lock lk(cacheMu_);
    if (cache_) return *cache_;
  }
  std::unique_lock lk(cacheMu_);
  // Checked again because another thread may have filled the cache between the two locks. Rotation
  // may also have installed its new key there, and that must not be overwritten with one derived
  // from the file.
  if (!cache_) cache_ = DeriveKeyFromSecret(CurrentKeySecret());
  return *cache_;
}

// The next use derives the key again from whatever secret is in force by then.
void KeyVault::ResetEncryptionKeyCache() {
  std::unique_lock lk(cacheMu_);
  cache_.reset();
}

Result<SealedKey> EncryptAPIKeyWith(const EncryptionKey& key, const std::string& plaintext) {
  SealedKey out;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return Err("create cipher: " + opensslError());
  // The cipher is chosen first, then the nonce length, and only then are key and nonce loaded,
  // since the length has to be known before the nonce is read.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1) return Err("create GCM: " + opensslError());
  unsigned char nonce[kNonceSize];
  // Every sealing draws a new nonce, because GCM loses its protection when a nonce repeats under
  // one key. Sealing the same text twice therefore gives different results.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Err("generate nonce: " + opensslError());
  // GCM adds no padding, so the ciphertext is as long as the text and the tag follows it. A
  // 40-character key takes 56 bytes, which is 76 characters in Base64.
  std::string sealed(plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(sealed.data());
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), o + len + fin) != 1)
    return Err("create GCM: " + opensslError());
  out.encryptedKey = b64Encode(o, size_t(len + fin) + kTagSize);
  out.keyNonce = b64Encode(nonce, sizeof nonce);
  return out;
}

Result<SealedKey> KeyVault::EncryptAPIKey(const std::string& plaintext) {
  return EncryptAPIKeyWith(DeriveEncryptionKey(), plaintext);
}

// A wrong key and altered data give the same authentication error. Callers rely on this failure to
// go on to another key.
Result<std::string> DecryptAPIKeyWith(const EncryptionKey& key, const std::string& encryptedKey,
                                      const std::string& keyNonce) {
  std::string ct, nonce, err;
  if (!b64Decode(encryptedKey, ct, err)) return Err("decode ciphertext: " + err);
  if (!b64Decode(keyNonce, nonce, err)) return Err("decode nonce: " + err);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return Err("create cipher: " + opensslError());
  if (nonce.size() != kNonceSize) return Err(fmt::format("invalid nonce size: got {}, want {}", nonce.size(), kNonceSize));
  // Without this test the subtraction below would wrap around to a huge size for input shorter
  // than a tag.
  if (ct.size() < kTagSize) return Err("decrypt: message authentication failed");
  size_t n = ct.size() - kTagSize;
  std::string plain(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0, fin = 0;
  // The chain stops at the first failing step. The tag has to be set before the final call, which
  // is the one that verifies it.
  bool ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), p, &len, reinterpret_cast<const unsigned char*>(ct.data()), int(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), ct.data() + n) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), p + len, &fin) == 1;
  // A failed open is a normal outcome while keys are being tried. Its entries must not stay
  // queued, or a later opensslError would report them for an unrelated failure.
  ERR_clear_error();
  // DecryptUpdate has already written bytes to plain by now, but they are not verified until the
  // final call succeeds, so nothing of them is returned on failure.
  if (!ok) return Err("decrypt: message authentication failed");
  plain.resize(size_t(len + fin));
  return plain;
}

Result<std::string> KeyVault::DecryptAPIKey(const std::string& encryptedKey, const std::string& keyNonce) {
  auto r = DecryptAPIKeyWith(DeriveEncryptionKey(), encryptedKey, keyNonce);
  if (r) return r;
  // Covers rows still sealed under the old key while a rotation is under way or after its removal
  // step failed.
  if (auto prev = preRotationKey()) {
    auto r2 = DecryptAPIKeyWith(*prev, encryptedKey, keyNonce);
    if (r2) {
      log::Warn("decrypted API key with previous (pre-rotation) key — rotation may be incomplete (ISS-225)");
      return r2;
    }
  }
  // The error reported is the one from the current key; that of the second attempt is dropped.
  return Err("decrypt: " + r.error());
}

// The caller supplies the writer, so the upsert can be part of a larger transaction, as it is in
// rotation. On conflict the existing row is updated and keeps its id, which leaves the order used
// by LoadAgentAnyAPIKey unchanged.
Status KeyVault::SaveAgentAPIKey(sqlite::Writer& w, const std::string& agentID, const std::string& provider,
                       const std::string& customURL, const std::string& plaintext) {
  auto sealed = EncryptAPIKey(plaintext);
  if (!sealed) return Err("encrypt API key: " + sealed.error());
  try {
    w.Exec(
        "INSERT INTO agent_api_keys (agent_id, provider, custom_url, encrypted_key, key_nonce) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT(agent_id, provider) DO UPDATE SET custom_url = excluded.custom_url, "
        "encrypted_key = excluded.encrypted_key, key_nonce = excluded.key_nonce, updated_at = CURRENT_TIMESTAMP",
        {agentID, provider, customURL, sealed->encryptedKey, sealed->keyNonce});
  } catch (const sqlite::Error& e) {
    return Err(fmt::format("save API key for agent {}/{}: {}", agentID, provider, e.what()));
  }
  return Ok();
}

Result<AgentAnyAPIKey> KeyVault::LoadAgentAnyAPIKey(const std::string& agentID) {
  AgentAnyAPIKey out;
  auto row = db_.ReadRow(
      "SELECT provider, custom_url, encrypted_key, key_nonce FROM agent_api_keys WHERE agent_id = ? "
      "ORDER BY id LIMIT 1",
      {agentID});
  if (const sqlite::Error* e = row.Err()) {
    // A missing row is a success here; other database errors are failures.
    if (e->NoRows()) return out;
    return Err(fmt::format("load API key for agent {}: {}", agentID, e->what()));
  }
  auto opened = DecryptAPIKey(row.Text(2), row.Text(3));
  if (!opened) return Err("decrypt API key: " + opened.error());
  out.provider = row.Text(0);
  out.customURL = row.Text(1);
  out.key = std::move(*opened);
  return out;
}

Result<std::vector<DecryptedAPIKey>> KeyVault::loadAllAPIKeys() {
  std::vector<RawKeyRow> rows;
  try {
    rows = readRawKeys(db_);
  } catch (const sqlite::Error& e) {
    return Err(std::string("query API keys: ") + e.what());
  }
  std::vector<DecryptedAPIKey> keys;
  for (auto& r : rows) {
    auto opened = DecryptAPIKey(r.encrypted, r.nonce);
    // One row that does not open discards the keys already decrypted; the message names the agent
    // and provider concerned.
    if (!opened) return Err(fmt::format("decrypt API key for agent {}/{}: {}", r.agentID, r.provider, opened.error()));
    keys.push_back({r.agentID, r.provider, r.customURL, std::move(*opened)});
  }
  return keys;
}

Status KeyVault::RotateAPIKeyEncryption(const std::string& oldSecret, const std::function<Status()>& removeOldMaterial) {
  const EncryptionKey oldKey = DeriveKeyFromSecret(oldSecret);
  // Taken from the secret without the file, because the file is still there and CurrentKeySecret
  // would return the old secret.
  const EncryptionKey newKey = DeriveKeyFromSecret(KeySecretWithoutFile());

  // 1. Read and open every row. A row sealed under the new key was carried
  // over by an earlier rotation that stopped before the old material was
  // removed; it is kept as it is.
  std::vector<RawKeyRow> rows;
  try {
    rows = readRawKeys(db_);
  } catch (const sqlite::Error& e) {
    ResetEncryptionKeyCache();
    return Err(std::string("load API keys for rotation: query API keys: ") + e.what());
  }
  std::vector<DecryptedAPIKey> keys;
  for (auto& r : rows) {
    auto opened = DecryptAPIKeyWith(oldKey, r.encrypted, r.nonce);
    // Whichever key opens the row, its plaintext joins the list and is sealed again with a fresh
    // nonce in step 2.
    if (!opened) opened = DecryptAPIKeyWith(newKey, r.encrypted, r.nonce);
    // One unreadable row ends the rotation before anything is written or removed. Going on would
    // remove the old secret while a row that may depend on it remains.
    if (!opened) {
      ResetEncryptionKeyCache();
      return Err(fmt::format("load API keys for rotation: decrypt API key for agent {}/{}: decrypt: {}", r.agentID,
                             r.provider, opened.error()));
    }
    keys.push_back({r.agentID, r.provider, r.customURL, std::move(*opened)});
  }

  auto removeOld = [&]() -> Status {
    // An empty function counts as a successful removal.
    Status removed = removeOldMaterial ? removeOldMaterial() : Ok();
    if (!removed) {
      // The rows are sealed under the new key already while the old secret
      // still exists: keep the new key in force for this run (the next start
      // finishes the move) and the old one as a fallback.
      setCachedKey(newKey);
      setPreRotationKey(oldKey);
      return Err("remove old key material: " + removed.error());
    }
    // With the file gone, the next derivation arrives at the new key by the normal route.
    ResetEncryptionKeyCache();
    return Ok();
  };

  if (keys.empty()) return removeOld();

  // 2. Readers that run meanwhile find the new key in the cache and the old
  // one as the pre-rotation key, so every row opens before and after commit.
  setPreRotationKey(oldKey);
  setCachedKey(newKey);

  const DecryptedAPIKey* failing = nullptr;
  std::string cause;
  try {
    db::Tx tx = db_.WriteBegin();
    TxWriter w(tx);
    for (const auto& k : keys) {
      // SaveAgentAPIKey encrypts with the cached key, so it is the setCachedKey call above that
      // makes these rows use the new one.
      if (auto saved = SaveAgentAPIKey(w, k.AgentID, k.Provider, k.CustomURL, k.PlaintextKey); !saved) {
        failing = &k;
        cause = saved.error();
        break;
      }
    }
    if (!failing) {
      // Caught separately so that a failed commit still reaches the Rollback below; SQLite can
      // leave the transaction open after such a failure.
      try {
        tx.Commit();
      } catch (const sqlite::Error& e) {
        // A commit failure belongs to no single row; the last one is named just to fill the
        // message.
        failing = &keys.back();
        cause = e.what();
      }
    }
    if (failing) tx.Rollback();
  } catch (const sqlite::Error& e) {
    // Reached when beginning or rolling back the transaction throws. front() and back() are valid
    // because an empty list returned earlier.
    failing = &keys.front();
    cause = e.what();
  }

  if (failing) {
    log::Error("API key rotation failed, attempting rollback",
               {{"agent_id", failing->AgentID}, {"provider", failing->Provider}, {"error", cause}});
    // Nothing was committed and the old secret was never removed: the old
    // key stays the key of every row.
    ResetEncryptionKeyCache();
    return Err(fmt::format("re-encrypt API key for agent {}/{}: {} (password rolled back)", failing->AgentID,
                           failing->Provider, cause));
  }

  // 3. Committed: only now may the old secret go.
  if (auto removed = removeOld(); !removed) return removed;
  log::Info("API key encryption rotated successfully", {{"keys", keys.size()}});
  // Cleared only after the removal succeeded. When it fails, the return above leaves the old key
  // in place as a fallback.
  setPreRotationKey(std::nullopt);
  return Ok();
}

}  // namespace fl::service
