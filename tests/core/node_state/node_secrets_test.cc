/*
 * Checks the binary record that holds a node's secrets, and the store that keeps it on disk. The
 * record tests compare the encoder and decoder with records assembled by hand, covering three
 * format versions, damaged bytes and well-digested records of wrong structure. The store tests
 * create a node directory, load it again and confirm that the identity survives, that a held store
 * refuses a second load and that a damaged file is not replaced. The last test adds the lifetime
 * lock, which open_node_state takes around the same store.
 */
#include "core/node_state/node_secrets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "core/node_state/b3sum_support.h"
#include "platform/blake3.h"
#include "platform/hex.h"
#include "platform/le_codec.h"
#include "support/temp_dir.h"

namespace zev {
namespace node_secrets_test {
namespace {

const std::string kCorrupt =
    "node state is corrupt or from an unsupported version; refusing to replace it";

// Gives 32 bytes counting up from v, so filled(2) holds 2 to 33. Seeds made from different values
// differ, which lets a comparison notice swapped fields.
SecretBytes<32> filled(uint8_t v) {
  SecretBytes<32> s;
  for (size_t i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(v + i);
  return s;
}

// Builds a record of any version by hand, digest included.
Bytes raw_record(uint16_t version, bool psk, bool issuer, uint16_t port, bool noise) {
  // Four magic bytes are followed by the version, stored little-endian over the two zeros at 4 and
  // 5. The identity seed fills bytes 6 to 37, so the psk flag is at 38. In a version 3 record
  // without optional keys the issuer flag is at 39, the port at 40 and 41, and the noise flag at
  // 42; the edits in StructuralRefusalsWithValidDigest rely on these offsets.
  Bytes r = {'R', 'M', 'U', 'P', 0, 0};
  le::store16(r.data() + 4, version);
  for (int i = 0; i < 32; ++i) r.push_back(static_cast<uint8_t>(0x10 + i));
  auto section = [&](bool present, uint8_t base) {
    r.push_back(present ? 1 : 0);
    if (present) {
      for (int i = 0; i < 32; ++i) r.push_back(static_cast<uint8_t>(base + i));
    }
  };
  section(psk, 0x40);
  // Later versions only append fields: version 2 adds the issuer section and the port, version 3
  // the noise section. The order of these steps is therefore the order in the format.
  if (version >= 2) {
    section(issuer, 0x60);
    r.push_back(static_cast<uint8_t>(port));
    r.push_back(static_cast<uint8_t>(port >> 8));
  }
  if (version >= 3) section(noise, 0x80);
  auto d = blake3_derive_key(kNodeSecretsContext, r);
  r.insert(r.end(), d.begin(), d.end());
  return r;
}

// Puts a matching digest on an edited body, so the decoder cannot refuse it for the digest and has
// to notice the wrong structure.
Bytes redigest(Bytes body) {
  auto d = blake3_derive_key(kNodeSecretsContext, body);
  body.insert(body.end(), d.begin(), d.end());
  return body;
}

TEST(NodeSecretsRecord, RoundTripsAtEverySize) {
  for (int mask = 0; mask < 16; ++mask) {
    NodeSecrets s;
    s.identity_seed = filled(1);
    if (mask & 1) s.psk = filled(2);
    if (mask & 2) s.enrollment_issuer_seed = filled(3);
    if (mask & 4) s.enrollment_port = 4711;
    if (mask & 8) s.noise_static_key = filled(4);
    auto enc = encode_node_secrets(s);
    // The fixed part is 6 header bytes, 32 of identity, 3 flags, 2 of port and 32 of digest, 75 in
    // all, and each optional key adds 32. Mask 11 sets all three keys and gives 171. Mask 4 stays
    // at 75, because the port's two bytes are present even when no port is set.
    size_t want = 75 + 32 * (((mask & 1) != 0) + ((mask & 2) != 0) + ((mask & 8) != 0));
    EXPECT_EQ(enc.size(), want) << mask;
    EXPECT_EQ(le::load16(enc.data() + 4), 3);
    auto dec = decode_node_secrets(enc.span());
    ASSERT_TRUE(dec.ok()) << mask;
    EXPECT_TRUE(dec->identity_seed.equals_ct(s.identity_seed));
    EXPECT_EQ(dec->psk.has_value(), s.psk.has_value());
    EXPECT_EQ(dec->enrollment_issuer_seed.has_value(), s.enrollment_issuer_seed.has_value());
    EXPECT_EQ(dec->enrollment_port, s.enrollment_port);
    EXPECT_EQ(dec->noise_static_key.has_value(), s.noise_static_key.has_value());
    if (s.noise_static_key) {
      EXPECT_TRUE(dec->noise_static_key->equals_ct(*s.noise_static_key));
    }
  }
}

TEST(NodeSecretsRecord, DigestMatchesB3sum) {
  NodeSecrets s;
  s.identity_seed = filled(9);
  s.psk = filled(7);
  auto enc = encode_node_secrets(s);
  // The digest covers all but the last 32 bytes. An outside tool computes it again with the
  // context string spelled out, so a changed context constant fails here even though encoder and
  // decoder would still agree with each other.
  ByteSpan body = enc.span().first(enc.size() - 32);
  auto want = testing::b3sum({"--derive-key", "zev-edev up node secrets v1"}, body);
  if (!want) GTEST_SKIP() << "b3sum is not installed";
  EXPECT_EQ(hex_encode(enc.span().last(32)), *want);
}

TEST(NodeSecretsRecord, OlderVersionsDecode) {
  struct Case {
    uint16_t version;
    bool psk, issuer;
    uint16_t port;
    bool noise;
    // Without optional keys the versions take 71, 74 and 75 bytes. Version 2 with psk and issuer
    // takes 74 + 64 = 138.
    size_t size;
  } cases[] = {
      {1, false, false, 0, false, 71}, {1, true, false, 0, false, 103},
      {2, false, false, 0, false, 74}, {2, true, true, 9000, false, 138},
      {3, false, false, 0, false, 75}, {3, true, true, 1, true, 171},
  };
  for (const auto& c : cases) {
    Bytes r = raw_record(c.version, c.psk, c.issuer, c.port, c.noise);
    ASSERT_EQ(r.size(), c.size);
    auto d = decode_node_secrets(r);
    ASSERT_TRUE(d.ok()) << c.version << " " << c.size;
    EXPECT_EQ(d->psk.has_value(), c.psk);
    EXPECT_EQ(d->enrollment_issuer_seed.has_value(), c.issuer);
    // A stored port of 0 means that no port is set, so it decodes to nullopt and not to 0.
    EXPECT_EQ(d->enrollment_port, c.port ? std::optional<uint16_t>(c.port) : std::nullopt);
    EXPECT_EQ(d->noise_static_key.has_value(), c.noise);
    EXPECT_EQ(d->identity_seed[0], 0x10);
  }
}

TEST(NodeSecretsRecord, EverySingleByteFlipIsCorrupt) {
  for (uint16_t version : {1, 2, 3}) {
    // Sets each optional key the version can hold, so the flips reach the flags, the keys, the
    // port and the digest as well as the header.
    Bytes r = raw_record(version, true, version >= 2, 5, version >= 3);
    for (size_t i = 0; i < r.size(); ++i) {
      Bytes flipped = r;
      flipped[i] ^= 0x01;
      auto d = decode_node_secrets(flipped);
      ASSERT_FALSE(d.ok()) << "version " << version << " byte " << i;
      EXPECT_EQ(d.error().message(), kCorrupt);
    }
  }
}

TEST(NodeSecretsRecord, StructuralRefusalsWithValidDigest) {
  Bytes good = raw_record(3, false, false, 0, false);
  Bytes body(good.begin(), good.end() - 32);
  auto with = [&](auto edit) {
    Bytes b = body;
    edit(b);
    return redigest(b);
  };
  // Only the structure is wrong in the edited records. Setting byte 38 to 1, for example,
  // announces a 32-byte key where just four bytes of the 43-byte body remain. The 31-byte record
  // is too short to hold even a digest.
  struct Case {
    const char* name;
    Bytes record;
  } cases[] = {
      {"psk flag 2", with([](Bytes& b) { b[38] = 2; })},
      {"issuer flag 2", with([](Bytes& b) { b[39] = 2; })},
      {"noise flag 2", with([](Bytes& b) { b[42] = 2; })},
      {"one byte more", with([](Bytes& b) { b.push_back(0); })},
      {"one byte less", with([](Bytes& b) { b.pop_back(); })},
      {"version 0", with([](Bytes& b) { b[4] = 0; })},
      {"version 4", with([](Bytes& b) { b[4] = 4; })},
      {"magic", with([](Bytes& b) { b[0] = 'X'; })},
      {"psk flag 1 without key", with([](Bytes& b) { b[38] = 1; })},
      {"short", Bytes(31, 0)},
      {"digest only", redigest(Bytes{})},
  };
  for (const auto& c : cases) {
    auto d = decode_node_secrets(c.record);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().message(), kCorrupt) << c.name;
  }
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(NodeSecretsStore, CreatedOnceThenLoaded) {
  for (bool generate_psk : {true, false}) {
    testing::TempDir dir;
    std::string node = dir / "node";
    Bytes identity;
    {
      auto first = load_node_secrets(node, generate_psk);
      ASSERT_TRUE(first.ok()) << first.error().message();
      EXPECT_EQ(first->secrets.psk.has_value(), generate_psk);
      EXPECT_TRUE(first->secrets.noise_static_key.has_value());
      // A new store always gets a noise key, so the record has 75 + 32 = 107 bytes, or 139 with a
      // generated psk.
      EXPECT_EQ(slurp(node + "/enrollment.snapshot").size(), generate_psk ? 139u : 107u);
      // Copied out because first, and the hold on the store that comes with it, ends with this
      // block; the later load must find the same identity.
      identity.assign(first->secrets.identity_seed.span().begin(),
                      first->secrets.identity_seed.span().end());
      // While the store is held a second load is refused as a running node.
      auto second = load_node_secrets(node, generate_psk);
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.error().message(),
                "a node is already running for " + node + "; see `zev-edev node status`");
    }
    auto again = load_node_secrets(node, generate_psk);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(std::equal(identity.begin(), identity.end(),
                           again->secrets.identity_seed.span().begin()));
  }
}

TEST(NodeSecretsStore, CorruptRecordIsLeftUnchanged) {
  testing::TempDir dir;
  std::string node = dir / "node";
  { ASSERT_TRUE(load_node_secrets(node, true).ok()); }
  std::string snap = node + "/enrollment.snapshot";
  std::string bytes = slurp(snap);
  // Byte 10 lies inside the identity seed, so the size and the flags stay valid and only the
  // digest shows the damage.
  bytes[10] ^= 0x40;
  // Without owner write permission, the truncating open below would fail for an ordinary user and
  // leave the record undamaged.
  std::filesystem::permissions(snap, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  std::ofstream(snap, std::ios::binary | std::ios::trunc) << bytes;
  // The store loaded above was a temporary that is already gone, so this load is refused for the
  // content and not because a node is running.
  auto r = load_node_secrets(node, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (NodeStateError{kCorrupt, 1}));
  EXPECT_EQ(slurp(snap), bytes);
}

TEST(NodeSecretsStore, RegularFileIsRefused) {
  testing::TempDir dir;
  std::string node = dir / "node";
  std::ofstream(node) << "x";
  auto r = load_node_secrets(node, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            (NodeStateError{"node state directory " + node + " failed ownership/permission validation", 2}));
}

// `up`'s opening of its node directory waits for a predecessor that still
// holds it, as one killed a moment ago does until the kernel lets its locks
// go, before it opens the store: the lifetime lock first. A first start
// makes the store, then takes the lock; a directory the store refuses gets
// no lock file.
TEST(NodeSecretsStore, OpeningWaitsForAPredecessorStillStopping) {
  testing::TempDir dir;
  const std::string node = dir / "node";
  Bytes identity;
  std::optional<OpenedNodeState> predecessor;
  {
    auto first = open_node_state(node, true);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_TRUE(first->up_lock.held());
    EXPECT_TRUE(std::filesystem::exists(node + "/up.lock"));
    identity.assign(first->loaded.secrets.identity_seed.span().begin(),
                    first->loaded.secrets.identity_seed.span().end());
    predecessor.emplace(std::move(first).value());
  }
  // The predecessor lets both locks go during the third pause.
  int pauses = 0;
  UpLockWait wait;
  // The fake sleep stands for time passing: its third call drops the predecessor, and the next try
  // succeeds with the count at 3. Opening the store before waiting would fail at once, since a
  // held store refuses a second load.
  wait.sleep = [&](std::chrono::milliseconds) {
    if (++pauses == 3) predecessor.reset();
  };
  auto next = open_node_state(node, true, wait);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(pauses, 3);
  EXPECT_TRUE(std::equal(identity.begin(), identity.end(), next->loaded.secrets.identity_seed.span().begin()));

  testing::TempDir other;
  const std::string open_to_all = other / "node";
  // load_node_secrets makes the store without making up.lock, so a lock file found at the end
  // could come only from open_node_state.
  ASSERT_TRUE(load_node_secrets(open_to_all, true).ok());
  std::filesystem::permissions(open_to_all, std::filesystem::perms::all);
  auto refused = open_node_state(open_to_all, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().exit_code, 2) << refused.error().message();
  EXPECT_FALSE(std::filesystem::exists(open_to_all + "/up.lock"));
}

}  // namespace
}  // namespace node_secrets_test
}  // namespace zev
