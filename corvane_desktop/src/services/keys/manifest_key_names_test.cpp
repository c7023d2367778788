#include "services/keys/manifest_key_names.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

const HeldKeyNames kHeld{.wrappedKeys = {"YWN0aXZl", "cHJldmlvdXM="}, .salt = "c2FsdA=="};

// The one judgement of an encrypted manifest the held keys do not open, and
// of one not tried (retention): damage under a key held, an earlier key of
// this machine's set-up, or another set-up's key (or a lock).
TEST(ManifestKeyNamesTest, TellsDamageAnEarlierKeyAndAnotherSetUpApart) {
  struct Case {
    const char* name;
    ManifestKeyNames manifest;
    HeldKeyNames held;
    UnopenedManifest cause;
    bool underEarlier;  // judged without trying it
  };
  const std::vector<Case> cases = {
      {"the active key", {true, "c2FsdA==", "YWN0aXZl"}, kHeld, UnopenedManifest::damaged, false},
      {"the previous key of an open rotation", {true, "c2FsdA==", "cHJldmlvdXM="}, kHeld, UnopenedManifest::damaged,
       false},
      {"an earlier key of this set-up", {true, "c2FsdA==", "b2xk"}, kHeld, UnopenedManifest::earlierKey, true},
      {"this set-up, no wrapped key named", {true, "c2FsdA==", ""}, kHeld, UnopenedManifest::earlierKey, false},
      {"another set-up's key", {true, "b3RoZXI=", "b2xk"}, kHeld, UnopenedManifest::otherKey, false},
      {"locked: no salt held", {true, "c2FsdA==", "b2xk"}, HeldKeyNames{.wrappedKeys = {}, .salt = ""},
       UnopenedManifest::otherKey, false},
      {"not body-encrypted", {false, "c2FsdA==", "b2xk"}, kHeld, UnopenedManifest::earlierKey, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unopenedManifestCause(c.manifest, c.held), c.cause);
    EXPECT_EQ(underEarlierKey(c.manifest, c.held), c.underEarlier);
  }
}

// The key names read from a stored text, whole or only its first bytes
// (the body cut anywhere), and from the parsed manifest, agree.
TEST(ManifestKeyNamesTest, ReadsTheKeyNamesFromTheFirstBytesOfAStoredManifest) {
  const std::string stored =
      R"({"encryption_version":2,"kdf_params":{"algorithm":"argon2id","salt":"c2FsdA==","iterations":3},)"
      R"("master_key_envelope":{"wrapped_b64":"b2xk"},"manifest_body_encryption":"v1","encrypted_body":"QUJDRA=="})";
  const ManifestKeyNames whole = manifestKeyNamesOf(std::string_view(stored));
  EXPECT_TRUE(whole.bodyEncrypted);
  EXPECT_EQ(whole.salt, "c2FsdA==");
  EXPECT_EQ(whole.wrappedKey, "b2xk");
  const ManifestKeyNames parsed = manifestKeyNamesOf(Json::parse(stored));
  EXPECT_EQ(parsed.salt, whole.salt);
  EXPECT_EQ(parsed.wrappedKey, whole.wrappedKey);
  EXPECT_TRUE(parsed.bodyEncrypted);

  const ManifestKeyNames cut = manifestKeyNamesOf(std::string_view(stored).substr(0, stored.find("QUJD") + 2));
  EXPECT_TRUE(cut.bodyEncrypted);
  EXPECT_EQ(cut.salt, "c2FsdA==");
  EXPECT_EQ(cut.wrappedKey, "b2xk");

  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"plaintext", R"({"files":[{"salt":"x"}],"kdf_params":null})"},
                                         {"a null marker", R"({"manifest_body_encryption":null})"},
                                         {"not JSON", "\x01\x02"},
                                         {"fields nested deeper", R"({"x":{"kdf_params":{"salt":"c2FsdA=="}}})"}}) {
    SCOPED_TRACE(c.name);
    const ManifestKeyNames names = manifestKeyNamesOf(std::string_view(c.text));
    EXPECT_FALSE(names.bodyEncrypted);
    EXPECT_EQ(names.salt, "");
    EXPECT_EQ(names.wrappedKey, "");
  }
}

}  // namespace
}  // namespace corvane
