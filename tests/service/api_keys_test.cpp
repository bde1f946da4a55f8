// The API-key vault: sealing, opening, readers and the rotation of every
// stored key when the key material changes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "ai/ai_test_util.h"
#include "service/api_keys.h"
#include "support/db_fixture.h"

using namespace fl;
using fl::ai::testutil::LogRecorder;
namespace fs = std::filesystem;

namespace {

// Gives each test a database of its own and a vault over that database and the fixture's folder.
// The vault caches the key it derives, so a test that changes auto-password after a key was
// derived has to call ResetEncryptionKeyCache before it can expect the new secret to count.
class ApiKeysTest : public fl::test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // The variable takes part in choosing the key. A value inherited from the shell, or left by a
    // test whose failed ASSERT returned before its own unsetenv, would change the key here.
    unsetenv("FERNLATHE_KEY_SECRET");
  }
  // The agent's first stored key, or the error text.
  std::string keyOf(const std::string& agentID) {
    auto k = vault.LoadAgentAnyAPIKey(agentID);
    return k ? k->key : "error: " + k.error();
  }
  // When this file exists, its text outranks both the variable and the fallback secret.
  void writePassword(const std::string& pw) { dir.Write("auto-password", pw); }
  void addAgent(const std::string& id) {
    database.WriteExec("INSERT INTO agents (id, name, backend) VALUES (?, ?, 'pi')", {id, id});
  }
  // Plays the caller's part in a rotation. fs::remove reports a missing file through its return
  // value and not through ec, so removing twice is still Ok and just a real file-system error
  // becomes an Err.
  Status removeFile() {
    std::error_code ec;
    fs::remove(dir.path() / "auto-password", ec);
    if (ec) return Err(ec.message());
    return Ok();
  }

  service::KeyVault vault{database, dir.str()};
};

TEST_F(ApiKeysTest, SealAndOpen) {
  auto a = vault.EncryptAPIKey("sk-secret");
  auto b = vault.EncryptAPIKey("sk-secret");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Sealing the same text twice must not give the same result. A nonce that repeated under one key
  // would show that two agents share a key and would weaken the cipher.
  EXPECT_NE(a->encryptedKey, b->encryptedKey);
  EXPECT_NE(a->keyNonce, b->keyNonce);
  EXPECT_EQ(vault.DecryptAPIKey(a->encryptedKey, a->keyNonce).value_or(""), "sk-secret");
  EXPECT_EQ(vault.DecryptAPIKey(b->encryptedKey, b->keyNonce).value_or(""), "sk-secret");
  // The nonce comes from a different seal, so opening must fail although the key is right. Just
  // the eight characters of the prefix are compared.
  EXPECT_EQ(vault.DecryptAPIKey(vault.EncryptAPIKey("")->encryptedKey, a->keyNonce).error().substr(0, 8),
            "decrypt:");
}

TEST_F(ApiKeysTest, OpeningErrors) {
  auto sealed = vault.EncryptAPIKey("sk-secret");
  ASSERT_TRUE(sealed) << sealed.error();
  const service::SealedKey& ok = *sealed;
  std::string tampered = ok.encryptedKey;
  // Swaps the first character for another valid base64 character, so decoding still succeeds and
  // the failure comes from authentication.
  tampered[0] = tampered[0] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string ct, nonce, want;
  };
  // Each case spoils one of the two inputs and keeps the other good. The short nonce is valid
  // base64: twelve characters carry nine bytes, less one for the padding, which gives the 8 in the
  // message. "abc" fails earlier, because three characters are not a whole base64 group.
  std::vector<Case> cases = {
      {"short nonce", ok.encryptedKey, "AAAAAAAAAAA=", "decrypt: invalid nonce size: got 8, want 12"},
      {"tampered", tampered, ok.keyNonce, "decrypt: decrypt: message authentication failed"},
      {"bad base64 ciphertext", "@@@@", ok.keyNonce, "decrypt: decode ciphertext: illegal base64 data at input byte 0"},
      {"bad base64 nonce", ok.encryptedKey, "abc", "decrypt: decode nonce: illegal base64 data at input byte 0"},
  };
  for (auto& c : cases) EXPECT_EQ(vault.DecryptAPIKey(c.ct, c.nonce).error(), c.want) << c.name;
}

TEST_F(ApiKeysTest, KeySecretSources) {
  // Fallback secret, then the variable, then the file: each changes the key.
  service::KeyVault withFallback(database, dir.str(), "fallback");
  EXPECT_EQ(withFallback.CurrentKeySecret(), "fallback");
  setenv("FERNLATHE_KEY_SECRET", "from-env", 1);
  EXPECT_EQ(withFallback.CurrentKeySecret(), "from-env");
  writePassword("0123456789abcdef");
  EXPECT_EQ(withFallback.CurrentKeySecret(), "0123456789abcdef");
  // The file still exists here and is passed over. A rotation needs this answer, because it must
  // know the next secret while the old file is still in place.
  EXPECT_EQ(withFallback.KeySecretWithoutFile(), "from-env");
  unsetenv("FERNLATHE_KEY_SECRET");
  EXPECT_NE(service::DeriveKeyFromSecret(""), service::DeriveKeyFromSecret("x"));
  // The cache keeps the first derivation until it is reset.
  auto k1 = vault.DeriveEncryptionKey();
  ASSERT_TRUE(removeFile());
  EXPECT_EQ(vault.DeriveEncryptionKey(), k1);
  // Only after the reset does the vault look at its sources again. By now the file and the
  // variable are both gone, and this vault was given no fallback.
  vault.ResetEncryptionKeyCache();
  EXPECT_EQ(vault.DeriveEncryptionKey(), service::DeriveKeyFromSecret(""));
}

TEST_F(ApiKeysTest, LoadAnyKeyPicksFirstStoredAndReportsAbsence) {
  addAgent("pi");
  auto none = vault.LoadAgentAnyAPIKey("pi");
  // An agent without a stored key is a success with empty fields, so a caller has to look at the
  // key itself to learn that nothing is stored.
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->key, "");
  EXPECT_EQ(none->provider, "");
  // Stored in the order openai, anthropic: the first stored one wins every
  // time, whatever order the table returns rows in.
  ASSERT_EQ(vault.SaveAgentAPIKey(database.LockedWriter(), "pi", "openai", "", "sk-openai").error(), "");
  // "anthropic" sorts before "openai", so a lookup ordered by provider name would pick the wrong
  // row in the loop below.
  ASSERT_EQ(vault.SaveAgentAPIKey(database.LockedWriter(), "pi", "anthropic", "https://proxy", "sk-ant").error(), "");
  for (int i = 0; i < 3; i++) {
    auto k = vault.LoadAgentAnyAPIKey("pi");
    ASSERT_TRUE(k) << k.error();
    EXPECT_EQ(k->provider, "openai");
    EXPECT_EQ(k->key, "sk-openai");
  }
  // Upsert on (agent, provider) keeps one row.
  ASSERT_EQ(vault.SaveAgentAPIKey(database.LockedWriter(), "pi", "openai", "u", "sk-openai-2").error(), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_api_keys"), 2);
  // The replaced key must keep its place as the first stored one. If the save deleted the row and
  // inserted a new one, anthropic could move ahead and this would return "sk-ant".
  EXPECT_EQ(keyOf("pi"), "sk-openai-2");
}

TEST_F(ApiKeysTest, RotationMovesKeysThenRemovesOldMaterial) {
  writePassword("old-password");
  // Drops any key derived earlier, so the saves below seal with the secret in the file.
  vault.ResetEncryptionKeyCache();
  for (auto id : {"a1", "a2", "a3"}) {
    addAgent(id);
    ASSERT_EQ(vault.SaveAgentAPIKey(database.LockedWriter(), id, "openai", "", std::string("sk-") + id).error(), "");
  }
  // The variable now holds the new secret, but the file still outranks it. Rotation therefore has
  // to work out the new key as if the file were already gone.
  setenv("FERNLATHE_KEY_SECRET", "new-secret", 1);
  bool removedAfterCommit = false;
  LogRecorder logs;
  auto rotated = vault.RotateAPIKeyEncryption("old-password", [&] {
    // The rows must already be sealed under the new key when the old
    // material goes.
    auto row = database.ReadRow("SELECT encrypted_key, key_nonce FROM agent_api_keys ORDER BY id LIMIT 1");
    // Opening a row with the wrong key fails authentication, so the flag becomes true only if the
    // first row was re-sealed before this callback ran.
    removedAfterCommit =
        service::DecryptAPIKeyWith(service::DeriveKeyFromSecret("new-secret"), row.Text(0), row.Text(1)).ok();
    return removeFile();
  });
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_TRUE(removedAfterCommit);
  EXPECT_FALSE(fs::exists(dir.path() / "auto-password"));
  EXPECT_EQ(logs.CountContaining("API key encryption rotated successfully"), 1u);
  EXPECT_NE(logs.All().find("keys=3"), std::string::npos) << logs.All();
  // Reads through the vault itself, which must have switched to the new key by now: one still
  // cached from the old password would open none of these rows.
  auto all = vault.loadAllAPIKeys();
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].PlaintextKey, "sk-a2");
  EXPECT_EQ(logs.CountContaining("pre-rotation"), 0u);
  unsetenv("FERNLATHE_KEY_SECRET");
}

TEST_F(ApiKeysTest, RotationWithNoKeysLogsNothing) {
  writePassword("old-password");
  LogRecorder logs;
  // The removal has to run even with no rows to re-seal, otherwise the old file would stay and go
  // on outranking the other sources.
  EXPECT_EQ(vault.RotateAPIKeyEncryption("old-password", [&] { return removeFile(); }).error(), "");
  EXPECT_FALSE(fs::exists(dir.path() / "auto-password"));
  EXPECT_EQ(logs.Lines().size(), 0u);
}

TEST_F(ApiKeysTest, FailedRowRollsBackAndKeepsOldMaterial) {
  writePassword("old-password");
  vault.ResetEncryptionKeyCache();
  std::vector<std::string> ids = {"a1", "a2", "a3", "a4", "a5"};
  for (auto& id : ids) {
    addAgent(id);
    ASSERT_EQ(vault.SaveAgentAPIKey(database.LockedWriter(), id, "openai", "", "sk-" + id).error(), "");
  }
  // A fresh nonce goes into each seal, so re-sealing even the same text under the same key would
  // alter this string. Finding it equal afterwards shows that no row kept a rewritten value.
  std::string before = Text("SELECT group_concat(encrypted_key) FROM agent_api_keys");
  // Makes the update of a3 fail in the database itself, with other rows before and after it, so
  // the test covers a rotation that breaks off partway.
  database.WriteExec(
      "CREATE TRIGGER fail_third BEFORE UPDATE ON agent_api_keys WHEN NEW.agent_id = 'a3' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  bool removeCalled = false;
  LogRecorder logs;
  auto rotated = vault.RotateAPIKeyEncryption("old-password", [&] {
    removeCalled = true;
    return removeFile();
  });
  const std::string& err = rotated.error();
  EXPECT_NE(err.find("re-encrypt API key for agent a3/openai: "), std::string::npos) << err;
  EXPECT_NE(err.find("(password rolled back)"), std::string::npos) << err;
  // The file must outlive a failed rotation, since the rows are still sealed under its password.
  EXPECT_FALSE(removeCalled);
  EXPECT_EQ(fl::test::ReadFile(dir.path() / "auto-password"), "old-password");
  EXPECT_EQ(Text("SELECT group_concat(encrypted_key) FROM agent_api_keys"), before);
  EXPECT_EQ(logs.CountContaining("API key rotation failed, attempting rollback"), 1u);
  // Goes through the vault as well, so the key it uses after the rollback must again be the old
  // one.
  for (auto& id : ids) EXPECT_EQ(keyOf(id), "sk-" + id) << id;
}

TEST_F(ApiKeysTest, InterruptedRotationIsFinishedByTheNextOne) {
  // A run that committed but stopped before removing the file leaves rows
  // under the new key while the old file still exists.
  writePassword("old-password");
  addAgent("a1");
  addAgent("a2");
  setenv("FERNLATHE_KEY_SECRET", "new-secret", 1);
  auto oldKey = service::DeriveKeyFromSecret("old-password");
  auto newKey = service::DeriveKeyFromSecret("new-secret");
  auto s1 = service::EncryptAPIKeyWith(newKey, "sk-1");  // already moved
  auto s2 = service::EncryptAPIKeyWith(oldKey, "sk-2");  // not yet
  // The rows are inserted directly because SaveAgentAPIKey seals with the vault's own key, and
  // this test needs two rows under two different keys.
  database.WriteExec("INSERT INTO agent_api_keys (agent_id, provider, encrypted_key, key_nonce) VALUES ('a1','p',?,?)",
                {s1->encryptedKey, s1->keyNonce});
  database.WriteExec("INSERT INTO agent_api_keys (agent_id, provider, encrypted_key, key_nonce) VALUES ('a2','p',?,?)",
                {s2->encryptedKey, s2->keyNonce});
  // a1 does not open under the old password, so rotation must also accept a row that is already
  // under the new key. Treating it as an error would leave an interrupted rotation stuck for good.
  ASSERT_EQ(vault.RotateAPIKeyEncryption("old-password", [&] { return removeFile(); }).error(), "");
  EXPECT_EQ(keyOf("a1"), "sk-1");
  EXPECT_EQ(keyOf("a2"), "sk-2");
  unsetenv("FERNLATHE_KEY_SECRET");
}

TEST_F(ApiKeysTest, FailedRemovalKeepsKeysReadable) {
  writePassword("old-password");
  vault.ResetEncryptionKeyCache();
  addAgent("a1");
  ASSERT_EQ(vault.SaveAgentAPIKey(database.LockedWriter(), "a1", "p", "", "sk-1").error(), "");
  // The callback fails without touching the file, so "old-password" still outranks the other
  // sources although the rotation has reached its last step. The vault has to open the row even in
  // that state.
  auto rotated = vault.RotateAPIKeyEncryption("old-password", []() -> Status { return Err("permission denied"); });
  EXPECT_EQ(rotated.error(), "remove old key material: permission denied");
  EXPECT_EQ(keyOf("a1"), "sk-1");
}

}  // namespace
