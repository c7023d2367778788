// Device keys, connection records and the connection service against the
// account-backend and Pinecone stand-ins.

#include "services/ai_assets/ai_connection_service.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "services/ai_assets/ai_test_fixture.h"

namespace corvane {
namespace {

TEST(DeviceKey, TheRulePicksHexOrBase64AndRefusesTheRest) {
  const std::string hex(64, 'a');
  const std::string b64 = base64Encode(Bytes(32, 0x11));
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {hex, true},
      {std::string(32, '0') + std::string(32, 'F'), true},
      {b64, true},
      {std::string(63, 'a') + "g", false},              // 64 characters, not all hex: base64 of 48 bytes
      {std::string(62, 'a'), false},                    // tried as base64, 46 bytes
      {base64Encode(Bytes(31, 1)), false},
      {base64Encode(Bytes(33, 1)), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDeviceKey(c.text).has_value(), c.ok) << c.text;
  EXPECT_FALSE(parseDeviceKey(std::nullopt).has_value());
  // Sixty-four 'a's are also well-formed base64 (48 bytes), so this pins that the hex reading
  // wins: each pair "aa" becomes one byte 0xaa, 32 in all.
  EXPECT_EQ(*parseDeviceKey(hex), Bytes(32, 0xaa));
  EXPECT_EQ(*parseDeviceKey(b64), Bytes(32, 0x11));

  try {
    deviceKeyFromHex("abcd");
    FAIL();
  } catch (const InvalidArgumentError& e) {
    EXPECT_STREQ(e.what(), "Device key hex must be 64 characters (32 bytes).");
  }
  try {
    deviceKeyFromBase64(base64Encode(Bytes(31, 1)));
    FAIL();
  } catch (const InvalidArgumentError& e) {
    EXPECT_STREQ(e.what(), "Device key must decode to exactly 32 bytes.");
  }
}

TEST(StoredAiConnectionRecord, ReadsRecordsAndRefusesWrongTypes) {
  auto c = StoredAiConnection::fromJson(Json::parse(R"({"id":"c1","provider":"pinecone","display_name":"Prod"})"));
  // An absent status reads as active and an absent endpoint stays empty.
  EXPECT_EQ(c.status, "active");
  EXPECT_FALSE(c.endpoint.has_value());
  c = StoredAiConnection::fromJson(Json::parse(
      R"({"id":"c1","provider":"pinecone","display_name":"Prod","endpoint":"https://x","status":"revoked","metadata":{},"last_used_at":"2026-01-01T00:00:00Z"})"));
  EXPECT_EQ(c.status, "revoked");
  EXPECT_EQ(c.endpoint, "https://x");
  // The first record lacks its id; each of the others holds one member of the wrong type. Optional
  // members may be left out but not mistyped.
  for (const char* bad : {R"({"provider":"pinecone","display_name":"P"})", R"({"id":1,"provider":"p","display_name":"P"})",
                          R"({"id":"c","provider":"p","display_name":"P","status":3})",
                          R"({"id":"c","provider":"p","display_name":"P","metadata":[]})",
                          R"({"id":"c","provider":"p","display_name":"P","last_used_at":5})"}) {
    EXPECT_THROW(StoredAiConnection::fromJson(Json::parse(bad)), FormatError) << bad;
  }
}

using AiConnectionServiceTest = testing::AiServicesTest;

TEST_F(AiConnectionServiceTest, TestsSavesAndUsesAConnectionWithTheKeyEncrypted) {
  pinecone_->createIndex("docs", 4);
  AiConnectionService service(*api_, deviceKey_, adapterOptions());

  auto ok = service.testConnection(pinecone_->apiKey(), std::nullopt, "pinecone");
  EXPECT_TRUE(ok.ok);
  ASSERT_EQ(ok.availableIndexes.size(), 1u);
  EXPECT_EQ(ok.availableIndexes[0].dimension, 4);

  auto bad = service.testConnection("wrong", std::nullopt, "pinecone");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.message, "Unable to reach the provider with the supplied credential. Verify the API key and network connectivity.");
  // The provider name is matched by case: "Pinecone" is refused where "pinecone" is accepted.
  auto other = service.testConnection("k", std::nullopt, "Pinecone");
  EXPECT_EQ(other.message, "Provider \"Pinecone\" is not yet supported. Currently supported: pinecone.");

  pinecone_->failCall("list_indexes", 500, 2);
  auto half = service.testConnection(pinecone_->apiKey(), std::nullopt, "pinecone");
  EXPECT_FALSE(half.ok);
  // A search that starts at position 0 can match only there, so this is a prefix test; whatever
  // follows the 500 is left open.
  EXPECT_EQ(half.message->rfind("Authenticated, but failed to list indexes: VectorDbException: Pinecone list indexes failed: 500", 0), 0u);

  StoredAiConnection saved = service.saveConnection(pinecone_->apiKey(), "Prod", std::string("https://eu"), "pinecone");
  EXPECT_EQ(saved.displayName, "Prod");
  // The backend holds only the encrypted form.
  Json record = api_->aiConnectionGet(saved.id)["connection"];
  const std::string stored = record["encrypted_credential"];
  EXPECT_EQ(stored.find(pinecone_->apiKey()), std::string::npos);
  for (const auto& r : server_->requests()) EXPECT_EQ(r.dump().find(pinecone_->apiKey()), std::string::npos);
  // The round trip shows that the stored text is real ciphertext under the device key, not merely
  // text that lacks the API key.
  EXPECT_EQ(CredentialCrypto(deviceKey_).decryptSecret(stored), pinecone_->apiKey());

  EXPECT_EQ(service.listIndexes(saved, stored).size(), 1u);
  // Another device key cannot open it, and nothing reaches the provider then.
  pinecone_->clearJournal();
  AiConnectionService wrongKey(*api_, Bytes(32, 9), adapterOptions());
  EXPECT_ANY_THROW(wrongKey.listIndexes(saved, stored));
  EXPECT_TRUE(pinecone_->journal().empty());

  // The copy keeps a credential this service can decrypt, which leaves the provider name as the
  // only reason to refuse.
  StoredAiConnection foreign = saved;
  foreign.provider = "weaviate";
  try {
    service.listIndexes(foreign, stored);
    FAIL();
  } catch (const UnsupportedProviderError& e) {
    EXPECT_STREQ(e.what(), "Unsupported operation: Provider weaviate not supported.");
  }
  // Key length is checked on construction, before any credential is handled.
  EXPECT_THROW(AiConnectionService(*api_, Bytes(16, 1)), InvalidArgumentError);
}

}  // namespace
}  // namespace corvane
