/*
 * Encodes a node's keys into a compact binary snapshot, decodes it again, and ties both to the
 * node directory and its lock. open_node_state chooses whether lock or load comes first;
 * load_node_secrets then either reads the snapshot of an existing directory or makes new keys and
 * creates the directory with them. The snapshot ends in a digest of all bytes before it, which
 * decoding checks before it looks at a field.
 */
#include "core/node_state/node_secrets.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/node_state/up_lock.h"
#include "platform/blake3.h"
#include "platform/file_checks.h"
#include "platform/file_ops.h"
#include "platform/le_codec.h"
#include "platform/random.h"

namespace zev {
namespace {

constexpr uint8_t kMagic[4] = {'R', 'M', 'U', 'P'};
constexpr size_t kDigest = 32;

// Secret keys are copied by an explicit clone(), which the optional has to pass on by hand.
std::optional<SecretBytes<32>> clone_opt(const std::optional<SecretBytes<32>>& s) {
  if (!s) return std::nullopt;
  return s->clone();
}

// One flag byte, then the 32 key bytes only if present, so a section takes 1 or 33 bytes and `pos`
// moves accordingly.
void put_section(SecretBuffer& out, size_t& pos, const std::optional<SecretBytes<32>>& s) {
  out.data()[pos++] = s ? 1 : 0;
  if (s) {
    std::memcpy(out.data() + pos, s->data(), 32);
    pos += 32;
  }
}

// Reads a flag and, when it is 1, 32 bytes, all before `end`.
bool get_section(ByteSpan r, size_t& pos, size_t end, std::optional<SecretBytes<32>>& out) {
  if (pos + 1 > end) return false;
  uint8_t flag = r[pos++];
  // Only 0 and 1 are accepted, so each state of a section has a single encoding.
  if (flag > 1) return false;
  if (flag == 1) {
    // `end` stops short of the digest; measured against the whole buffer, a cut section could take
    // digest bytes for its key.
    if (pos + 32 > end) return false;
    out.emplace(std::span<const uint8_t, 32>(r.data() + pos, 32));
    pos += 32;
  }
  return true;
}

// A failing random source ends the process with this text: no key is ever
// made from a failed read.
SecretBytes<32> fresh_key() {
  SecretBytes<32> k;
  random_bytes(k.mutable_span(), "operating-system CSPRNG unavailable (os error {})");
  return k;
}

}  // namespace

NodeSecrets NodeSecrets::clone() const {
  NodeSecrets c;
  c.identity_seed = identity_seed.clone();
  c.psk = clone_opt(psk);
  c.enrollment_issuer_seed = clone_opt(enrollment_issuer_seed);
  c.enrollment_port = enrollment_port;
  c.noise_static_key = clone_opt(noise_static_key);
  return c;
}

// Layout: magic at 0, version at 4, identity seed at 6, then from 38 the sections and the port,
// and last the digest. The total runs from 75 bytes with no optional key to 171 with all three,
// which kNodeSecretsMaxSize has to hold. The field order must match the version 3 path of
// decode_node_secrets.
SecretBuffer encode_node_secrets(const NodeSecrets& s) {
  SecretBuffer out(kNodeSecretsMaxSize);
  size_t pos = 0;
  std::memcpy(out.data(), kMagic, 4);
  le::store16(out.data() + 4, kNodeSecretsVersion);
  std::memcpy(out.data() + 6, s.identity_seed.data(), 32);
  pos = 38;
  put_section(out, pos, s.psk);
  put_section(out, pos, s.enrollment_issuer_seed);
  // Port 0 stands for "not set" and is read back as such, so the field always takes its two bytes.
  le::store16(out.data() + pos, s.enrollment_port.value_or(0));
  pos += 2;
  put_section(out, pos, s.noise_static_key);
  auto digest = blake3_derive_key(kNodeSecretsContext, ByteSpan(out.data(), pos));
  std::memcpy(out.data() + pos, digest.data(), kDigest);
  pos += kDigest;
  // The working buffer has the maximum size; only the used part is handed on, since decoding finds
  // the digest by counting back from the end.
  SecretBuffer exact = SecretBuffer::copy_of(ByteSpan(out.data(), pos));
  return exact;
}

Result<NodeSecrets, NodeSecretsCorrupt> decode_node_secrets(ByteSpan r) {
  const size_t n = r.size();
  if (n < kDigest) return err(NodeSecretsCorrupt{});
  const size_t end = n - kDigest;
  auto digest = blake3_derive_key(kNodeSecretsContext, r.first(end));
  if (std::memcmp(digest.data(), r.data() + end, kDigest) != 0) return err(NodeSecretsCorrupt{});
  // 71 is the smallest version 1 snapshot: 38 fixed bytes, one flag and the 32-byte digest. From
  // here on the fixed fields can be read without further bounds checks.
  if (n < 71 || std::memcmp(r.data(), kMagic, 4) != 0) return err(NodeSecretsCorrupt{});
  uint16_t version = le::load16(r.data() + 4);
  if (version < 1 || version > 3) return err(NodeSecretsCorrupt{});
  NodeSecrets s;
  s.identity_seed = SecretBytes<32>(std::span<const uint8_t, 32>(r.data() + 6, 32));
  size_t pos = 38;
  if (!get_section(r, pos, end, s.psk)) return err(NodeSecretsCorrupt{});
  // Older versions are prefixes of the newer layout: version 1 stops after the psk, version 2
  // after the port. Members they lack stay unset.
  if (version >= 2) {
    if (!get_section(r, pos, end, s.enrollment_issuer_seed)) return err(NodeSecretsCorrupt{});
    if (pos + 2 > end) return err(NodeSecretsCorrupt{});
    uint16_t port = le::load16(r.data() + pos);
    pos += 2;
    if (port != 0) s.enrollment_port = port;
  }
  if (version == 3 && !get_section(r, pos, end, s.noise_static_key)) {
    return err(NodeSecretsCorrupt{});
  }
  // Bytes left over before the digest refuse the snapshot, even though the digest matches.
  if (pos != end) return err(NodeSecretsCorrupt{});
  return s;
}

Result<LoadedNodeSecrets, NodeStateError> load_node_secrets(const std::string& node_dir,
                                                           bool generate_psk) {
  FileOps& ops = default_file_ops();
  // lstat does not follow links, so a dangling link counts as present and goes to open, not to key
  // creation.
  auto st = ops.lstat(node_dir);
  if (st) {
    auto store = EnrollmentStore::open(node_dir, ops);
    if (!store) return err(node_state_error(node_dir, store.error()));
    auto bytes = store->read_snapshot();
    if (!bytes) return err(node_state_error(node_dir, bytes.error()));
    auto decoded = decode_node_secrets(*bytes);
    // Wiped before the result is tested, so that a corrupt snapshot is covered too.
    secure_wipe(bytes->data(), bytes->size());
    if (!decoded) return err(NodeStateError{decoded.error().message(), 1});
    return LoadedNodeSecrets{std::move(store).value(), std::move(decoded).value()};
  }
  if (!st.error().is(ENOENT)) {
    return err(NodeStateError{"node state " + node_dir + ": " + errno_text(st.error().code), 1});
  }
  NodeSecrets s;
  s.identity_seed = fresh_key();
  // `generate_psk` matters only for a new directory; an existing one keeps its stored psk, or its
  // lack of one.
  if (generate_psk) s.psk = fresh_key();
  s.noise_static_key = fresh_key();
  SecretBuffer encoded = encode_node_secrets(s);
  auto store = EnrollmentStore::create(node_dir, encoded.span(), ops);
  encoded.reset();
  if (!store) {
    // The directory was absent at lstat, so finding it now means that someone else created it in
    // between.
    if (store.error().kind == EnrollmentStorageError::Kind::DirectoryExists) {
      return err(NodeStateError{"another `zev-edev up` is initializing " + node_dir, 1});
    }
    return err(node_state_error(node_dir, store.error()));
  }
  return LoadedNodeSecrets{std::move(store).value(), std::move(s)};
}

Result<OpenedNodeState, NodeStateError> open_node_state(const std::string& node_dir, bool generate_psk,
                                                        const UpLockWait& wait) {
  // A directory the store would refuse gets no lock file made in it: the
  // store's refusal comes first.
  auto st = default_file_ops().lstat(node_dir);
  // 022 are the write bits of group and others: 0755 passes, 0775 does not.
  const bool ours = st && st->is_directory() && st->uid == effective_uid() && (st->permissions() & 022) == 0;
  if (ours) {
    // With the directory already there, the lock comes first and the snapshot is read under it.
    ZEV_TRY_ASSIGN(FileLock lock, acquire_up_lock(node_dir, wait));
    ZEV_TRY_ASSIGN(LoadedNodeSecrets loaded, load_node_secrets(node_dir, generate_psk));
    return OpenedNodeState{std::move(lock), std::move(loaded)};
  }
  // The directory is absent or not acceptable. Loading creates it or returns the refusal, and only
  // then is there a place for the lock file.
  ZEV_TRY_ASSIGN(LoadedNodeSecrets loaded, load_node_secrets(node_dir, generate_psk));
  ZEV_TRY_ASSIGN(FileLock lock, acquire_up_lock(node_dir, wait));
  return OpenedNodeState{std::move(lock), std::move(loaded)};
}

}  // namespace zev
