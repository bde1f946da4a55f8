// The vault of agents' stored API keys (table agent_api_keys).
//
// Keys are sealed with AES-256-GCM under a 32-byte key derived by
// HKDF-SHA256 from the key secret: the content of the generated-password file
// "auto-password" of the data folder when it can be read, else the
// FERNLATHE_KEY_SECRET variable, else the vault's fallback secret (empty by
// default). Every path that removes that file while keys are stored rotates
// them first (RotateAPIKeyEncryption).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/database.h"
#include "sqlite/access.h"

namespace fl::service {

using EncryptionKey = std::array<unsigned char, 32>;

EncryptionKey DeriveKeyFromSecret(const std::string& secret);

struct SealedKey {
  std::string encryptedKey;  // Base64 of ciphertext + 16-byte tag
  std::string keyNonce;      // Base64 of the 12-byte nonce
};
Result<SealedKey> EncryptAPIKeyWith(const EncryptionKey& key, const std::string& plaintext);

Result<std::string> DecryptAPIKeyWith(const EncryptionKey& key, const std::string& encryptedKey,
                                      const std::string& keyNonce);

struct AgentAnyAPIKey {
  std::string provider;
  std::string customURL;
  std::string key;
};
struct DecryptedAPIKey {
  std::string AgentID;
  std::string Provider;
  std::string CustomURL;
  std::string PlaintextKey;
};

// Path of the generated-password file of a data folder.
std::string GeneratedPasswordPath(const std::string& dataDir);

// The sealed keys of one server. Its key secret is the content of the
// generated-password file of its data folder when it can be read, else the
// FERNLATHE_KEY_SECRET variable, else the fallback secret it was built with
// (empty by default). The derived key is cached until a rotation.
class KeyVault {
 public:
  KeyVault(db::Database& database, std::string dataDir, std::string fallbackSecret = "");
  KeyVault(const KeyVault&) = delete;
  KeyVault& operator=(const KeyVault&) = delete;

  // The key secret of this moment (file, variable, fallback).
  std::string CurrentKeySecret() const;
  // The key secret once the generated-password file is gone.
  std::string KeySecretWithoutFile() const;
  // The current key from the cache, derived and cached on first use.
  EncryptionKey DeriveEncryptionKey();
  void ResetEncryptionKeyCache();

  Result<SealedKey> EncryptAPIKey(const std::string& plaintext);
  // The plaintext key. With the current key, then the pre-rotation key when
  // one is recorded.
  Result<std::string> DecryptAPIKey(const std::string& encryptedKey, const std::string& keyNonce);
  // Upsert of one agent's key for one provider, encrypted with the current key.
  Status SaveAgentAPIKey(sqlite::Writer& w, const std::string& agentID, const std::string& provider,
                         const std::string& customURL, const std::string& plaintext);

  // One of the agent's keys: the one stored first (lowest row id), so the
  // answer does not depend on how the database happens to return rows. An
  // agent without keys gives empty texts.
  Result<AgentAnyAPIKey> LoadAgentAnyAPIKey(const std::string& agentID);

  // Every stored key, decrypted, in row-id order. The first failure ends it.
  Result<std::vector<DecryptedAPIKey>> loadAllAPIKeys();

  // Moves every stored key from the key of `oldSecret` (the generated-password
  // file's content, which must not be empty) to the key that is in force once
  // that file is gone, in one transaction. Only after the commit does it call
  // `removeOldMaterial` (which removes the file), so a crash or failure at any
  // point leaves every key decryptable by a secret that still exists. A row
  // that already opens with the new key (left by a run that stopped between
  // commit and removal) is carried over as it is. On failure the file is left
  // untouched.
  Status RotateAPIKeyEncryption(const std::string& oldSecret, const std::function<Status()>& removeOldMaterial);

  // Path of the generated-password file of the data folder.
  std::string GeneratedPasswordPath() const;

 private:
  std::optional<EncryptionKey> preRotationKey() const;
  void setPreRotationKey(std::optional<EncryptionKey> k);
  void setCachedKey(const EncryptionKey& k);

  db::Database& db_;
  const std::string dataDir_;
  const std::string fallback_;
  mutable std::shared_mutex cacheMu_;
  std::optional<EncryptionKey> cache_;
  mutable std::shared_mutex prevMu_;
  std::optional<EncryptionKey> preRotation_;
};

}  // namespace fl::service
