#include "core/identity/identity_proof_egress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/identity/identity_node_support.h"
#include "core/identity/prove_identity.h"
#include "platform/random.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "wire/session_keys.h"

namespace zev {
namespace {

using namespace std::chrono_literals;

struct Ends {
  SessionKeys initiator;
  SessionKeys responder;
};

// A real handshake between two node ids, as the node's connect path runs it.
Ends handshake(NodeId ini_id, NodeId res_id) {
  auto res_static = generate_noise_keypair();
  ByteArray<32> psk_bytes;
  psk_bytes.fill(0x5a);
  SecretBytes<32> psk{std::span<const uint8_t, 32>(psk_bytes)};
  auto prologue = handshake_prologue(ini_id, res_id);
  auto ini = NoiseHandshake::initiator(psk, res_static.public_key, prologue).value();
  auto res = NoiseHandshake::responder(psk, res_static.secret, prologue).value();
  Bytes id(8);
  for (int i = 0; i < 8; ++i) id[static_cast<size_t>(i)] = static_cast<uint8_t>(ini_id >> (8 * i));
  EXPECT_TRUE(res.read_message(ini.write_message(id).value()).ok());
  EXPECT_TRUE(ini.read_message(res.write_message({}).value()).ok());
  return {std::move(ini).into_session_keys().value(), std::move(res).into_session_keys().value()};
}

// A node with one peer session (the shared fake, with a control egress).
// Its egress hands datagrams to the peer, which opens them with its own
// session and runs its 0x0A01 arm on every event.
struct Node : identity_test::FakeIdentityNode, ControlEgress {
  Runtime& rt;
  std::shared_ptr<WireSession> session;  // with the peer
  Node* peer = nullptr;
  std::shared_ptr<ControlEgress> self_handle;
  std::atomic<bool> relayed{false};
  std::atomic<int> relayed_sends{0};

  explicit Node(Runtime& r) : rt(r) {
    reply_to = [this](NodeId p, Bytes message) {
      spawn_identity_reply(rt, self_handle, p, std::move(message));
    };
  }

  // The receive path of the peer: open, split, dispatch.
  void receive(Bytes datagram) {
    auto opened = session->receive_sealed(datagram);
    ASSERT_TRUE(opened.ok());
    ASSERT_EQ(opened->header.subprotocol_id, kIdentityProofSubprotocol);
    for (ByteSpan ev : split_events(opened->plaintext, opened->header.event_count))
      verifier.handle_event(peer->id(), ev);
  }

  // ControlEgress
  uint64_t local_node_id() const override { return id(); }
  std::optional<ControlPeer> find_peer(uint64_t id) override {
    if (peer == nullptr || id != peer->id()) return std::nullopt;
    return ControlPeer{session, false, relayed};
  }
  asio::awaitable<Status<AdapterError>> send_datagram(uint64_t, SharedBytes d) override {
    peer->receive(d.to_bytes());
    co_return Status<AdapterError>();
  }
  asio::awaitable<Status<AdapterError>> send_relayed(uint64_t, SharedBytes d) override {
    ++relayed_sends;
    peer->receive(d.to_bytes());
    co_return Status<AdapterError>();
  }
};

struct Rig {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  ManualClock clock;
  std::shared_ptr<Node> a = std::make_shared<Node>(*rt);
  std::shared_ptr<Node> b = std::make_shared<Node>(*rt);
  Rig() {
    auto keys = handshake(a->id(), b->id());
    a->session = std::make_shared<WireSession>(keys.initiator, 4, false, clock);
    b->session = std::make_shared<WireSession>(keys.responder, 4, false, clock);
    a->peer = b.get();
    b->peer = a.get();
    a->sessions[b->id()] = a->session->session_id();
    b->sessions[a->id()] = b->session->session_id();
    a->self_handle = a;
    b->self_handle = b;
  }
  ~Rig() {
    rt->stop();
    a->self_handle.reset();
    b->self_handle.reset();
  }
  Status<AdapterError> prove(Node& prover, Node& verifier) {
    ControlFrameProofTransport transport{prover};
    auto r = rt->block_on(prove_identity(prover.key, verifier.id(), {}, prover,
                                         prover.prover_tables, transport, clock));
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : err(AdapterError::shutdown());
  }
};

// Both directions over one Noise session: every message is a sealed 0x0A01
// frame opened by the other end's session.
TEST(IdentityProofOverSessions, ProvesBothWays) {
  Rig rig;
  auto r = rig.prove(*rig.a, *rig.b);
  ASSERT_TRUE(r.ok()) << r.error().message();
  SessionId sid = rig.a->session->session_id();
  EXPECT_EQ(sid, rig.b->session->session_id());
  EXPECT_EQ(rig.b->pins.pinned_entities.get(rig.a->id()), rig.a->key.entity_id());
  EXPECT_EQ(rig.b->pins.proven_sessions.get(rig.a->id()), sid);
  EXPECT_EQ(rig.a->prover_tables.proven_verifiers.get(rig.b->id()), sid);

  r = rig.prove(*rig.b, *rig.a);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(rig.a->pins.pinned_entities.get(rig.b->id()), rig.b->key.entity_id());
  // Identity frames are control frames that take no stream credit.
  auto stream = rig.a->session->streams().get(kIdentityProofSubprotocol);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->bytes_sent, 0u);
}

// A verifier reached through a relay still answers, through the relay path.
TEST(IdentityProofOverSessions, RelayedPeerIsAnswered) {
  Rig rig;
  rig.b->relayed = true;  // b reaches a through a relay tunnel
  auto r = rig.prove(*rig.a, *rig.b);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(rig.b->relayed_sends.load(), 2);  // the challenge and the verdict
}

TEST(IdentityProofOverSessions, UnknownVerifier) {
  Rig rig;
  ControlFrameProofTransport transport{*rig.a};
  auto r = rig.rt->block_on(prove_identity(rig.a->key, 0x1234, {}, *rig.a,
                                           rig.a->prover_tables, transport, rig.clock));
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().message(), "connection error: no session to identity verifier 0x1234");
}

}  // namespace
}  // namespace zev
