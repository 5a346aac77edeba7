// The node's secrets that survive restarts: one "RMUP" record kept as the
// snapshot of the locked store that is the node directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/identity/enrollment_store.h"
#include "core/node_state/node_state_error.h"
#include "core/node_state/up_lock.h"
#include "platform/bytes.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"

namespace zev {

inline constexpr std::string_view kNodeSecretsContext = "zev-edev up node secrets v1";
inline constexpr uint16_t kNodeSecretsVersion = 3;
inline constexpr size_t kNodeSecretsMaxSize = 171;

// Every key is wiped when the record is released.
struct NodeSecrets {
  SecretBytes<32> identity_seed;
  std::optional<SecretBytes<32>> psk;
  std::optional<SecretBytes<32>> enrollment_issuer_seed;
  std::optional<uint16_t> enrollment_port;
  // X25519 private key of the node's static keypair.
  std::optional<SecretBytes<32>> noise_static_key;

  NodeSecrets clone() const;
};

// Record layout, little-endian; the offsets hold with every section present,
// an absent section keeps only its flag byte:
//   0    4   "RMUP"
//   4    2   version (written: 3; read: 1, 2, 3)
//   6   32   identity_seed
//  38    1   psk flag (0/1)          39 32 psk
//  71    1   issuer flag (v2+)       72 32 enrollment_issuer_seed
// 104    2   enrollment_port (v2+; 0 = none)
// 106    1   noise key flag (v3)    107 32 noise_static_key
// 139   32   BLAKE3 derive-key("zev-edev up node secrets v1") of every byte before
SecretBuffer encode_node_secrets(const NodeSecrets& secrets);

struct NodeSecretsCorrupt {
  std::string message() const {
    return "node state is corrupt or from an unsupported version; refusing to replace it";
  }
};
Result<NodeSecrets, NodeSecretsCorrupt> decode_node_secrets(ByteSpan record);

// The open store (its lock held while it lives) and the record it holds.
struct LoadedNodeSecrets {
  EnrollmentStore store;
  NodeSecrets secrets;
};

// Opens the store at `node_dir` and decodes its record, or creates both on a
// first start: a fresh identity seed and noise key, and a PSK when
// `generate_psk`. Blocking; run on the blocking pool.
Result<LoadedNodeSecrets, NodeStateError> load_node_secrets(const std::string& node_dir,
                                                           bool generate_psk);

// What `up` holds of its node directory for its whole life.
struct OpenedNodeState {
  FileLock up_lock;
  LoadedNodeSecrets loaded;
};

// The lifetime lock and then the node secrets, so that a predecessor still
// stopping (killed, its locks not yet let go by the kernel) is waited for
// before any store is opened. On a first start the store is made first: the
// lock lives in the directory it makes, and no predecessor can be there.
// Blocking; run on the blocking pool.
Result<OpenedNodeState, NodeStateError> open_node_state(const std::string& node_dir, bool generate_psk,
                                                        const UpLockWait& wait = {});

}  // namespace zev
