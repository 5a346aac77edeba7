// Writes the seed corpora of the fuzz targets with the project's own
// encoders and the fixed keys the targets use:
//   fuzz_seeds <corpus dir>      (e.g. build/fuzz/fuzz_seeds fuzz/corpus)
// Each target gets a few small inputs that pass its first checks.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/capabilities/capability_announcement.h"
#include "core/capabilities/fold_records.h"
#include "core/channels/membership_codec.h"
#include "core/enrollment/bootstrap_credential.h"
#include "core/enrollment/invite_token.h"
#include "core/enrollment/ledger_snapshot.h"
#include "core/enrollment/membership_receipt.h"
#include "core/enrollment/trust_domain.h"
#include "core/identity/credential_bundle.h"
#include "core/identity/delegation_gate.h"
#include "core/hulvo/replication_message.h"
#include "core/rpc/response_fragments.h"
#include "core/rpc/rpc_event.h"
#include "core/sensing/attestation.h"
#include "core/sensing/sensing_frame.h"
#include "core/channels/token_chain.h"
#include "core/hulvo/disk.h"
#include "core/hulvo/index_entry.h"
#include "core/identity/identity_proof_codec.h"
#include "core/subnet/admission_leg.h"
#include "core/subnet/floor_status.h"
#include "core/subnet/floor_store.h"
#include "core/subnet/subnet_control_fact.h"
#include "core/subnet/subnet_credentials.h"
#include "core/talvor/event_meta.h"
#include "core/talvor/memories.h"
#include "core/talvor/state_codec.h"
#include "core/talvor/tasks.h"
#include "core/vuvor/db.h"
#include "core/zori/egress/peer_failure.h"
#include "core/zori/egress/route_withdraw.h"
#include "core/zori/egress/stream_frames.h"
#include "core/zori/proximity_graph.h"
#include "fuzz/compact_record.h"
#include "sdk/enrollment/device.h"
#include "sdk/enrollment/renew.h"
#include "sdk/enrollment/standalone.h"
#include "sdk/enrollment/standalone_membership.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/sensing_arm_fixture.h"
#include "platform/clock.h"
#include "platform/le_codec.h"
#include "wire/packet_builder.h"
#include "wire/relay_frame.h"
#include "wire/route_hop.h"
#include "wire/routing_header.h"
#include "wire/session.h"

using namespace zev;
namespace fs = std::filesystem;

namespace {

// Set by main before the first seed is written; seed() joins its paths onto it.
fs::path g_root;

// Writes one input as <root>/<target>/<name>, making the directory on first use. Opening the
// stream truncates, so a second seed with the same target and name replaces the first, and a new
// run overwrites the old files.
void seed(const std::string& target, const std::string& name, ByteSpan bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void seed(const std::string& target, const std::string& name, std::string_view text) {
  seed(target, name, as_bytes(text));
}

// The builder hands out spans, so a packet that has to outlive the expression that built it is
// copied here.
Bytes to_bytes(ByteSpan b) { return Bytes(b.begin(), b.end()); }

// Sealed packets of the fixed session, as its peer sends them.
struct Sender {
  // The key and session id match what fuzz::receiver_keys() holds for receiving, so a WireSession
  // made from those keys opens what this builder seals.
  PacketBuilder builder{fuzz::sender_tx_key(), std::make_shared<std::atomic<uint64_t>>(0),
                        fuzz::kSessionId};
};

// Builds one list of sealed packets and uses it three times: as they are for the packet target,
// sealed and opened for session_open, and wrapped in envelopes for route_hop. The handshake and
// routed packets in between are made separately, because they don't go through the session's
// receive path.
void packets() {
  Sender s;
  const Bytes a = {1, 2, 3}, b(40, 0xAB), c = {};
  // One event of zero length, not an empty list of events.
  const ByteSpan none[] = {c};
  const ByteSpan three[] = {a, b, c};
  std::vector<std::pair<std::string, Bytes>> sealed;
  sealed.emplace_back("one_event", to_bytes(s.builder.build(7, 0, std::span<const ByteSpan>(none), 0).span()));
  sealed.emplace_back("three_events",
                      to_bytes(s.builder.build(7, 1, std::span<const ByteSpan>(three), packet_flags::kReliable).span()));
  sealed.emplace_back("control", to_bytes(s.builder.build_subprotocol(kNoStream, 0, {ByteSpan(a)}, 0, 0x0B00).span()));
  s.builder.set_multi_packet(3, 0, multi_packet_flags::kPart);
  sealed.emplace_back("multi_part", to_bytes(s.builder.build(9, 0, std::span<const ByteSpan>(three), 0).span()));
  const auto hb = s.builder.build_heartbeat();
  sealed.emplace_back("heartbeat", to_bytes(hb));

  for (const auto& [name, bytes] : sealed) {
    seed("packet", name, bytes);
    // As they came, and opened: the re-seal form carries the plaintext.
    seed("session_open", name, fuzz::FuzzInputWriter().u8(0).raw(bytes).bytes());
    // A new receiver for each packet, so that whether one opens does not depend on those taken
    // before it.
    WireSession rx(fuzz::receiver_keys(), 1, true, SystemClock::instance());
    // Opening works on the buffer in place, so it gets a copy: the sealed bytes are needed again
    // for the route-hop envelopes below.
    Bytes open = bytes;
    // A heartbeat is checked by its own call, the other packets by receive_sealed. A failure of
    // either aborts the generator, because a plaintext seed made from a packet that did not open
    // would be useless.
    if (name == "heartbeat") {
      if (!rx.verify_heartbeat(open)) std::abort();
    } else if (!rx.receive_sealed(open)) {
      std::abort();
    }
    // The leading 1 is fuzz::Seal::Reseal, where the sealed form above has 0 for AsIs.
    seed("session_open", name + "_plain", fuzz::FuzzInputWriter().u8(1).raw(open).bytes());
  }

  PacketBuilder handshake;
  Bytes msg1;
  uint8_t id[8];
  // The initiator's node id is the payload of message 1, low byte first: 0x000000A100001111 is
  // stored as 11 11 00 00 A1 00 00 00.
  le::store64(id, fuzz::kInitiatorNode);
  (void)fuzz::initiator_after_msg1(fuzz::initiator_ephemeral(), fuzz::kInitiatorNode, ByteSpan(id, 8), &msg1);
  seed("packet", "handshake", write_handshake_packet(handshake, msg1).span());
  const auto route = RoutingHeader::originate(fuzz::kInitiatorNode, fuzz::kResponderNode, kHandshakeTtl);
  // The same message 1 again, this time behind a routing header, which is also written alone as
  // the next seed.
  seed("routing_header", "handshake", write_handshake_packet(handshake, &route, msg1).span());
  seed("routing_header", "header", route.encode());
  auto routed = s.builder.build_subprotocol_routed(
      RoutingHeader::originate(fuzz::kInitiatorNode, 99, kDefaultTtl), 5, 0,
      std::span<const ByteSpan>(three), 0, 0);
  seed("routing_header", "routed", routed.span());

  // Route-hop envelopes around those packets, counters 0, 1, 2.
  RouteHopState hop(fuzz::route_hop_key(), fuzz::fixed_secret(0x43), fuzz::kSessionId);
  // `many` and `plain` receive the same wrapped envelopes and differ in their first byte, 0 or 1;
  // `plain` holds no unwrapped packet. `one` takes the envelope of "one_event", which comes first
  // in the list and so is the first that `hop` wraps.
  fuzz::FuzzInputWriter one, many, plain;
  one.u8(0);
  many.u8(0);
  plain.u8(1);
  for (const auto& [name, bytes] : sealed) {
    Bytes env(kRouteHopBufferSize);
    // wrap_into needs a buffer of the full size and returns the length it used, to which the
    // envelope is then trimmed. Wrapping goes through the one `hop` state, so the order of this
    // loop is part of the seeds.
    const size_t n = *RouteHopEnvelope::wrap_into(hop, route, bytes, env);
    env.resize(n);
    if (name == "one_event") one.part(env);
    many.part(env);
    plain.part(env);
  }
  seed("route_hop", "one", one.bytes());
  seed("route_hop", "sequence", many.bytes());
  seed("route_hop", "sequence_reseal", plain.bytes());
}

// Writes both handshake messages in two forms. "real" is the finished message; "reseal" gives what
// is needed to make one, the ephemeral secret and, for message 1, the payload. The secrets 0x77
// and 0x88 are the fills of initiator_ephemeral() and responder_ephemeral(), so both forms
// describe the same handshake.
void handshakes() {
  uint8_t id[8];
  le::store64(id, fuzz::kInitiatorNode);
  Bytes msg1;
  (void)fuzz::initiator_after_msg1(fuzz::initiator_ephemeral(), fuzz::kInitiatorNode, ByteSpan(id, 8), &msg1);
  // The cast keeps the low 32 bits of the node id: 0x000000A100001111 becomes 0x00001111.
  const uint32_t source = static_cast<uint32_t>(fuzz::kInitiatorNode);
  seed("noise_msg1", "real", fuzz::FuzzInputWriter().u8(0).u32(source).raw(msg1).bytes());
  seed("noise_msg1", "reseal",
       fuzz::FuzzInputWriter().u8(1).u32(source).raw(fuzz::fixed_secret(0x77).span()).raw(ByteSpan(id, 8)).bytes());

  // The responder's reply, with its fixed ephemeral so the seed stays the same.
  auto responder = NoiseHandshake::responder_with_ephemeral(
                       fuzz::mesh_psk(), fuzz::responder_static().secret,
                       handshake_prologue(fuzz::kInitiatorNode, fuzz::kResponderNode),
                       fuzz::responder_ephemeral())
                       .value();
  // The responder has to read message 1 before it can write message 2, since the Noise transcript
  // and keys run on from one to the other. The prologue it was built with names the same two nodes
  // as the initiator's; with another one this read would fail and abort.
  if (!responder.read_message(msg1)) std::abort();
  const Bytes msg2 = responder.write_message({}).value();
  seed("noise_msg2", "real", fuzz::FuzzInputWriter().u8(0).raw(msg2).bytes());
  // Message 2 was written with an empty payload, so the secret is all there is to give.
  seed("noise_msg2", "reseal", fuzz::FuzzInputWriter().u8(1).raw(fuzz::fixed_secret(0x88).span()).bytes());
}

// One seed for each message form of the identity proof, with the verdict both accepted, without a
// reason, and refused, with one. Ids, challenge and signature are plain fill bytes: the target
// decodes and encodes but checks no signature, so no key is needed.
void identity_proofs() {
  EntityId verifier, prover;
  verifier.bytes.fill(0x01);
  prover.bytes.fill(0x02);
  ChallengeBytes challenge;
  challenge.fill(0x33);
  Signature sig;
  sig.fill(0x44);
  seed("identity_proof", "request", encode_identity_proof(ChallengeRequest{7}));
  seed("identity_proof", "challenge", encode_identity_proof(Challenge{7, verifier, challenge}));
  seed("identity_proof", "proof", encode_identity_proof(Proof{7, prover, challenge, sig}));
  seed("identity_proof", "accepted", encode_identity_proof(Verdict{7, true, std::nullopt}));
  seed("identity_proof", "refused",
       encode_identity_proof(Verdict{7, false, IdentityProofReject::SubjectMismatch}));
}

// Relay traffic in its two shapes: datagrams wrapped for a numbered channel, one holding a real
// sealed packet and one holding nothing, and the control messages.
void relay_frames() {
  Sender s;
  const Bytes a = {1, 2, 3};
  const auto packet = s.builder.build_subprotocol(7, 0, {ByteSpan(a)}, 0, 0);
  seed("relay_frame", "data", wrap_relay_datagram(0x01020304, packet.span()));
  seed("relay_frame", "data_empty", wrap_relay_datagram(1, {}));
  RelayRegistrationId id;
  id.fill(0x5C);
  const BlindRelayMessage controls[] = {
      {BlindRelayMessage::Hello{}},
      {BlindRelayMessage::Challenge{{}, SocketAddr::v4({192, 0, 2, 7}, 3478)}},
      {BlindRelayMessage::Register{}},
      {BlindRelayMessage::Registered{id, 90}},
      {BlindRelayMessage::Open{id}},
      {BlindRelayMessage::Opened{id, 0x01020304}},
      {BlindRelayMessage::Error{RelayErrorCode::Unreachable}},
      {BlindRelayMessage::SpliceOffer{id}}};
  // The file name comes from the type number, so a second message of a type already listed would
  // overwrite the first one's seed.
  for (const BlindRelayMessage& m : controls) {
    seed("relay_frame", "type" + std::to_string(static_cast<int>(m.type())), m.encode());
  }
}

void stream_controls() {
  // Puts the selector byte in front of an encoded frame; 0 to 3 go with window, nack, reset and
  // ack ranges.
  auto with = [](uint8_t sel, ByteSpan b) { return fuzz::FuzzInputWriter().u8(sel).raw(b).bytes(); };
  seed("stream_control", "window", with(0, StreamWindowFrame{5, 4096, 17}.encode()));
  seed("stream_control", "nack", with(1, StreamNackFrame{5, 17, 0b1011}.encode()));
  seed("stream_control", "reset", with(2, StreamResetFrame{5}.encode()));
  // The ranges stand from the highest down, do not touch, and lie above the 10 given before them.
  StreamAckRangesFrame ranges{5, 10, {{40, 50}, {20, 30}, {12, 15}}};
  seed("stream_control", "ack_ranges", with(3, ranges.encode()));
}

// An event goes into a payload as a 4-byte length followed by its bytes. The 16-bit number in
// front of the payload is the count of events, so it has to match how often the framed event is
// repeated: 1 for the first seed, 2 for the second.
void session_ends() {
  const auto event = encode_session_end_event(fuzz::kSessionId);
  Bytes payload(4);
  le::store32(payload.data(), static_cast<uint32_t>(event.size()));
  payload.insert(payload.end(), event.begin(), event.end());
  seed("session_end", "one_event", fuzz::FuzzInputWriter().u16(1).raw(payload).bytes());
  Bytes two = payload;
  two.insert(two.end(), payload.begin(), payload.end());
  seed("session_end", "two_events", fuzz::FuzzInputWriter().u16(2).raw(two).bytes());
}

// "mixed" is a run of steps in one input, each of two leading bytes and a record. The first byte
// is odd before a withdrawal (1, 5) and even before a pingwave (0, 2); a new step has to keep to
// that, or its record is paired with the wrong selector.
void route_updates() {
  Pingwave p;
  p.origin.fill(0x07);
  p.sequence = 3;
  p.forward_budget = 4;
  p.hop_count = 1;
  p.timestamp_us = 1'700'000'000'000'000ull;
  fuzz::FuzzInputWriter w;
  w.u8(1).u8(9).raw(RouteWithdrawal{42, 1000}.encode());
  w.u8(0).u8(9).raw(p.encode());
  // The second pingwave is from the same origin with the next sequence number and one more hop, so
  // the run holds an update to something already seen.
  p.sequence = 4;
  p.hop_count = 2;
  w.u8(2).u8(10).raw(p.encode());
  // Repeats the withdrawal of 42 with a lower second value, 999 after 1000.
  w.u8(5).u8(10).raw(RouteWithdrawal{42, 999}.encode());
  seed("route_updates", "mixed", w.bytes());
  seed("route_updates", "withdrawal", fuzz::FuzzInputWriter().u8(1).u8(3).raw(RouteWithdrawal{7, 1}.encode()).bytes());
}

// Two records: one with the defaults, where both options are absent and the lists are empty, and
// one with each field set.
void compact_records() {
  fuzz::Record r;
  seed("compact_codec", "empty", compact_encode(r));
  r.u8 = 200;
  r.flag = true;
  // Numbers that need more than one varint byte: in groups of 7 bits 300000 takes three, and ~0 in
  // 64 bits takes ten. The negative values below exercise zigzag, where -2 becomes 3.
  r.u32 = 300000;
  r.u64 = ~0ull;
  r.i16 = -2;
  r.i64 = -(1ll << 40);
  r.f32 = 1.5f;
  r.f64 = -0.25;
  r.kind = fuzz::Kind::C;
  r.blob = {1, 2, 3};
  r.maybe = 9;
  r.fixed = {4, 3, 2, 1};
  r.leaves = {{1, -1, "a"}, {2, 70000, "zev"}};
  r.tags = std::vector<std::string>{"x", "yz"};
  seed("compact_codec", "full", compact_encode(r));
}

// Builds channel directories in the form the hulvo_open target unpacks. The first byte holds
// layout bits: 1 for a manifest, 2 for manifest.tmp, bits 2 and 3 for the number of generations,
// 16 to leave out ts, 32 for the flat dat and idx. The parts follow in that order, with dat, idx
// and ts for each generation. One generation with a manifest is 1 | (1 << 2) = 5.
void hulvo_stores() {
  // Appends n events and one inline entry to the three files in step. With first = 1 and n = 3 the
  // payloads "event-1" to "event-3" take 7 bytes each, so sequences 1, 2 and 3 get offsets 0, 7
  // and 14 and stamps 1000 to 1002; the inline entry becomes sequence 4 with stamp 2000.
  auto segment = [](uint64_t first, int n, Bytes& dat, Bytes& idx, Bytes& ts) {
    for (int i = 0; i < n; ++i) {
      const std::string payload = "event-" + std::to_string(first + i);
      // The offset is the size of dat before the payload goes in, so this entry has to be made
      // ahead of the insert below.
      const IndexEntry e{first + i, static_cast<uint32_t>(dat.size()),
                         static_cast<uint32_t>(payload.size()), check_word(as_bytes(payload))};
      dat.insert(dat.end(), payload.begin(), payload.end());
      append_idx_record(idx, e);
      append_ts_record(ts, 1000 + i);
    }
    ByteArray<8> small{};
    small.fill(0x61);
    // An inline entry adds no bytes to dat, but still needs its stamp: the target checks for one
    // stamp per entry.
    append_idx_record(idx, IndexEntry::make_inline(first + n, small));
    append_ts_record(ts, 2000);
  };
  Bytes dat, idx, ts;
  segment(1, 3, dat, idx, ts);
  const auto manifest = encode_manifest(1);
  // manifest + one generation
  seed("hulvo_open", "one_generation",
       fuzz::FuzzInputWriter().u8(1 | (1 << 2)).part(manifest).part(dat).part(idx).part(ts).bytes());
  // two generations, the manifest naming the second, a stale manifest.tmp
  Bytes dat2, idx2, ts2;
  segment(10, 2, dat2, idx2, ts2);
  // The layout byte is 1 | 2 | 8 = 11, which the target reads as a manifest, a manifest.tmp and
  // (11 >> 2) & 3 = 2 generations. The second one starts at sequence 10 with its own dat, so its
  // offsets begin at 0 again.
  seed("hulvo_open", "two_generations",
       fuzz::FuzzInputWriter()
           .u8(1 | 2 | (2 << 2))
           .part(encode_manifest(2))
           .part(manifest)
           .part(dat).part(idx).part(ts)
           .part(dat2).part(idx2).part(ts2)
           .bytes());
  // no manifest, no ts
  seed("hulvo_open", "no_stamps", fuzz::FuzzInputWriter().u8((1 << 2) | 16).part(dat).part(idx).bytes());
  // the flat layout of an old store
  seed("hulvo_open", "flat", fuzz::FuzzInputWriter().u8(32).part(dat).part(idx).bytes());
}

void cli_inputs() {
  // The first line of a profile seed names a profile; the rest is the configuration text. This one
  // fills both [default] and [profiles.staging], and adds keys such as ignored_top and extra
  // beside the ordinary ones.
  seed("profile", "full", std::string_view(R"(staging
ignored_top = 1
[default]
endpoint = "in-process"
identity = "/keys/op.toml"
node_id = "0x1F"
psk_hex = "aa"
extra = [1, 2]

[profiles.staging]
node_addr = "10.0.0.5:7000"
default_timeout_ms = 2500
ice_signature_threshold = 2
bind = "0.0.0.0:0"
relay = "relay.example:9"
vuvor = "/data/vuvor"
node_pubkey = "bb"
)"));
  seed("profile", "default", std::string_view("default\n[default]\nendpoint = \"in-process\"\ndefault_timeout_ms = 10\n"));

  using namespace std::string_view_literals;
  // Text before the byte 0x01 is the environment, here empty; the rest splits at NUL into version,
  // --output and json. The sv suffix keeps the whole literal, where a plain C string would end at
  // its first NUL.
  seed("cli_args", "version", "\x01version\0--output\0json"sv);
  // Two environment lines come before the 0x01 here. The literal is broken before 2s because \02
  // would be read as one octal escape.
  seed("cli_args", "global", "ZEZ_ZORI_LOG=debug\nNO_COLOR=1\x01-vv\0--timeout\0""2s\0--profile\0staging\0version"sv);
  // Broken after \x01 because c is a hex digit and would be taken into the escape.
  seed("cli_args", "completion", "\x01""completion\0zsh"sv);
  seed("cli_args", "help", "\x01--help"sv);
  seed("cli_args", "config", "\x01--config\0/tmp/c.toml\0--insecure-config-permissions\0man"sv);
}

// Covers subscribe, unsubscribe and ack messages. Subscribe appears with neither token nor group,
// with both, and with a group alone; ack appears accepted, and rejected with a reason.
void membership_messages() {
  const ChannelName chan = ChannelName::create("sensors/temp").value();
  const auto secret = fuzz::fixed_secret(0x31);
  EntityKeypair root = EntityKeypair::from_secret(secret.span());
  PermissionToken token;
  // The root issues the token to itself, which gives a signed token from a single key. The fields
  // are filled in before sign_with, since a signature made earlier would not cover them.
  token.issuer = root.entity_id();
  token.subject = root.entity_id();
  token.rights = kRightSubscribe | kRightDelegate;
  token.channel = channel_hash(chan);
  token.expires = 1;
  (void)token.sign_with(root);
  // The same token twice gives the encoding two links without a second issuer.
  const Bytes chain = TokenChain{{token, token}}.encode();
  auto put = [](const std::string& name, MembershipMessage m) {
    seed("membership", name, m.encode());
  };
  put("subscribe", {SubscribeMessage{1, chan, std::nullopt, std::nullopt}});
  put("subscribe_token_group", {SubscribeMessage{2, chan, chain, std::string("workers")}});
  put("subscribe_group", {SubscribeMessage{3, chan, std::nullopt, std::string("g")}});
  put("unsubscribe", {UnsubscribeMessage{4, chan}});
  put("ack", {AckMessage{5, true, std::nullopt}});
  put("ack_rejected", {AckMessage{6, false, RejectReason::RateLimited}});
}

// One message per replication body, each encoded for the same channel id. The response appears
// both with entries and without.
void replication_messages() {
  const ChannelId chan = ChannelId::derive("orders/eu");
  auto put = [&](const std::string& name, const ReplicationBody& body) {
    seed("replication_message", name, encode_replication_message(chan, body));
  };
  put("sync_request", SyncRequest{41, kSyncRequestBudget, 0x1122334455667788, SyncClass::Background});
  SyncResponse r{7, 3, 9, {}};
  // Sequences 7 and 8 fit the 7 and 9 given to the response; the second entry has an empty
  // payload, a length the decoder has to accept as well.
  r.entries.push_back(ChunkEntry{7, HulvoBytes(Bytes{1, 2, 3})});
  r.entries.push_back(ChunkEntry{8, HulvoBytes(Bytes{})});
  put("sync_response", r);
  put("sync_response_empty", SyncResponse{5, 0, 1, {}});
  put("heartbeat", Heartbeat{12, ReplicaRole::Leader, 1700000000000});
  // The numbers and the text agree: it answers the sync request from 41 above, and names 50 in
  // both places.
  put("sync_nack", SyncNack{41, NackReason::BadRange, 50, 2, "since_seq 41 below first retained 50"});
  put("sync_piece", SyncPiece{9, 4, 1, 20000, 8000, HulvoBytes(Bytes(32, 0x5a))});
}

// Writes capability sets, announcements and fold records, all signed with one fixed key so that
// ids and signatures belong together.
void capability_records() {
  const auto secret = fuzz::fixed_secret(0x41);
  EntityKeypair kp = EntityKeypair::from_secret(secret.span());
  CapabilitySet set;
  set.add_tag("hardware.memory_gb=64").add_tag("software.tool.0.tool_id=search").with_region_scope("eu");
  set.metadata["tool::search::input_schema"] = "{\"q\":\"string\"}";
  // The set goes out in both forms that decode_bounded accepts, compact and JSON.
  seed("capability_set", "compact", set.encode_compact());
  seed("capability_set", "json", set.to_json());
  // The fixed WallTime{} keeps the clock out of the seed; the current time would change the bytes
  // on each run.
  auto a = build_capability_announcement(kp.node_id(), kp.entity_id(), 3, set, WallTime{});
  a.reflex_addr = SocketAddr::parse("[2001:db8::1]:9000");
  a.allowed_nodes = {1, 2};
  // Signing comes after the address and allowed nodes are set, so that the signature is made over
  // the finished announcement.
  a.sign(kp);
  seed("capability_announcement", "signed", a.to_json_bytes());
  seed("capability_announcement", "array", std::string_view(R"([1,"aa",2,3,4,{"tags":[],"metadata":{}}])"));
  seed("announcement_ingest", "signed", a.to_json_bytes());
  // The relayed copy changes the hop count and is not signed again: it carries the signature of
  // the copy above.
  a.hop_count = 3;
  seed("announcement_ingest", "relayed", a.to_json_bytes());
  FoldEnvelope e;
  e.node_id = kp.node_id();
  e.generation = 1;
  e.ttl_secs = 60;
  CapabilityBody body;
  body.tags = {"x", "software.model.0.id=m"};
  body.hardware = HardwareBody{"nvidia", 1, 64, 24};
  body.reflex_addr = SocketAddr::parse("10.0.0.1:80");
  body.metadata = {{"k", "v"}};
  e.body = body;
  // Takes the envelope by value, so the signature lands in the copy and `e` stays unsigned for the
  // next body. The signature is made over signed_bytes() once kind and body are in place.
  auto sign = [&](FoldEnvelope env) {
    const Signature s = kp.sign(env.signed_bytes());
    env.signature.assign(s.begin(), s.end());
    return env.encode();
  };
  seed("fold_envelope", "capability", sign(e));
  // `e` is reused with its node id, generation and lifetime, so kind and body have to be replaced
  // together. FoldEnvelope::decode is told which kind to expect, and a body under another kind's
  // number would not be a usable seed.
  e.kind = kResourceFoldKind;
  ResourceRecord res;
  res.resource = 4;
  res.state.kind = ResourceState::Kind::Leased;
  res.state.holder = kp.node_id();
  res.state.until_us = 99;
  e.body = res;
  seed("fold_envelope", "resource", sign(e));
  e.kind = kIslandFoldKind;
  IslandRecord isl;
  isl.island = 5;
  isl.owner = kp.node_id();
  isl.names = {"n"};
  isl.weight = 0.5f;
  e.body = isl;
  seed("fold_envelope", "island", sign(e));
}

// RPC events as a caller sends them, and responses as a server sends them,
// whole and in fragments.
void rpc_messages() {
  // Requests come first, then single responses, then runs of reply events for reassembly.
  const ChannelHash chan = channel_hash("svc.echo.requests");
  RpcRequest req;
  req.service = "svc.echo";
  req.deadline_ns = 1'700'000'000'000'000'000;
  req.flags = kRpcFlagFragments | kRpcFlagTraceContext;
  // The first header value is 55 characters, as long as a W3C traceparent, though it is made of
  // zeros; the second is empty.
  req.headers = {{"traceparent", Bytes(55, '0')}, {"tracestate", {}}};
  req.body = SharedBytes::copy_of(as_bytes("hello"));
  seed("rpc_request", "request", build_rpc_request_event(1, 2, chan, req).value());
  // The smallest request: a one-letter service, with the other fields left at their defaults.
  RpcRequest bare;
  bare.service = "a";
  seed("rpc_request", "request_bare", build_rpc_request_event(1, 3, chan, bare).value());
  // The cancel and the grant repeat the 1, 2 and channel of the first request, so they speak of
  // the same call.
  seed("rpc_request", "cancel", build_rpc_cancel_event(1, 2, chan));
  seed("rpc_request", "grant", build_rpc_request_grant(1, 2, chan, 4));

  // Encodes into a local buffer and aborts if the response is refused, so that no partial encoding
  // is written as a seed.
  auto put = [](const std::string& name, const RpcResponse& r) {
    Bytes out;
    if (!r.encode(out).ok()) std::abort();
    seed("rpc_response", name, out);
  };
  RpcResponse ok;
  ok.headers = {{"content-type", {'t'}}};
  ok.body = SharedBytes::copy_of(as_bytes("world"));
  put("ok", ok);
  put("refusal", large_response_error("fragment send failed"));
  RpcResponse big;
  // The 9000-byte body is there to be split. Its first and last pieces are written as seeds, and
  // the whole response is written too, as "big".
  big.body = SharedBytes::copy_of(Bytes(9000, 0x42));
  const auto pieces = fragment_rpc_response(big);
  // at() throws if there were no pieces, and it runs before back(), which has no such check.
  put("fragment_0", pieces.at(0));
  put("fragment_last", pieces.back());
  put("big", big);

  // Reply-channel events for call 1 from its target on its session: the
  // pieces in order, then out of order with a repeat, then an error that
  // ends an assembly.
  auto event_of = [](uint64_t call_id, const RpcResponse& r) {
    return insert_channel_hash(build_rpc_response_event(7, call_id, r).value(), 0x1234);
  };
  fuzz::FuzzInputWriter in_order;
  for (const auto& p : pieces) in_order.u8(3).part(event_of(1, p));
  seed("rpc_reassembly", "in_order", in_order.bytes());
  fuzz::FuzzInputWriter mixed;
  // Sends the last piece twice, then the first piece twice. The first copy of that piece has the
  // leading byte 1 where the others have 3, and the same piece then follows with 3.
  mixed.u8(3).part(event_of(2, pieces.back())).u8(3).part(event_of(2, pieces.back()));
  mixed.u8(1).part(event_of(2, pieces.at(0))).u8(3).part(event_of(2, pieces.at(0)));
  seed("rpc_reassembly", "mixed", mixed.bytes());
  fuzz::FuzzInputWriter ended;
  // Call 3 gets its first piece and then an error response, so its assembly stops before the
  // remaining pieces come.
  ended.u8(3).part(event_of(3, pieces.at(0))).u8(3).part(
      event_of(3, large_response_error("fragment send failed")));
  seed("rpc_reassembly", "ended", ended.bytes());
}

}  // namespace

// Log entries of both models, their state bytes, checkpoints and snapshot
// files.
void talvor_records() {
  // The leading byte picks the model, 0 for tasks and 1 for memories. The events follow one task,
  // id 7, from creation to deletion with sequences 0 to 3, so each acts on what the one before it
  // left; in another order the rename or completion would find no task.
  fuzz::FuzzInputWriter tasks;
  tasks.u8(0)
      .part(build_event(kTaskCreated, 1, 0, task_created_body(7, "title", 10)))
      .part(build_event(kTaskRenamed, 1, 1, task_renamed_body(7, "t2", 11)))
      .part(build_event(kTaskCompleted, 1, 2, task_completed_body(7, 12)))
      .part(build_event(kTaskDeleted, 1, 3, task_deleted_body(7)));
  seed("talvor_event", "tasks", tasks.bytes());
  // The same for one memory, id 5: stored, retagged, pinned and deleted, again with sequences 0 to
  // 3.
  fuzz::FuzzInputWriter mems;
  mems.u8(1)
      .part(build_event(kMemoryStored, 2, 0, memory_stored_body(5, "c", {"a", "b"}, "cli", 1)))
      .part(build_event(kMemoryRetagged, 2, 1, memory_retagged_body(5, {"x"}, 2)))
      .part(build_event(kMemoryPinned, 2, 2, memory_pin_body(5, 3)))
      .part(build_event(kMemoryDeleted, 2, 3, memory_deleted_body(5)));
  seed("talvor_event", "memories", mems.bytes());

  // The map key repeats the id inside the record, here 1 and below 4; the two have to agree.
  TasksState t{{1, Task{1, "a", TaskStatus::Completed, 2, 3}}};
  MemoriesState m;
  m[4] = std::make_shared<Memory>(Memory{4, "c", {"x"}, "s", 1, 2, true});
  // An encoded map is wrapped with a number, 5 or 6, to give the state bytes. Those are reused
  // three ways below: alone, inside a checkpoint and inside the snapshot file.
  const Bytes tstate = encode_state_bytes(5, encode_tasks_map(t));
  const Bytes mstate = encode_state_bytes(6, encode_memories_map(m));
  // Selector 2 has a 64-bit number before the state bytes; selectors 0 and 1 go straight to the
  // data.
  seed("talvor_state", "tasks_part", fuzz::FuzzInputWriter().u8(2).u64(41).raw(tstate).bytes());
  seed("talvor_state", "memories_part", fuzz::FuzzInputWriter().u8(0).raw(mstate).bytes());
  seed("talvor_state", "checkpoint", fuzz::FuzzInputWriter().u8(1).raw(encode_checkpoint(300, tstate)).bytes());

  // "both" has a value beside the first model's state and none beside the second's, so the
  // optional field is seen in both forms; "empty" has neither model.
  seed("vuvor_snapshot", "both", *encode_vuvor_snapshot(VuvOrSnapshot{ModelSnapshot{tstate, 9}, ModelSnapshot{mstate, std::nullopt}}));
  seed("vuvor_snapshot", "empty", *encode_vuvor_snapshot(VuvOrSnapshot{}));
}

// One of each subnet record: credential sets, control facts, floor-status
// request and attestation (selector byte 0 and 1), admission legs.
// One seed per decoder of the enrollment records; the first byte picks it.
void enrollment_records() {
  // Puts the selector in front of a record. The braces make a vector holding the one byte `which`;
  // parentheses would make `which` zero bytes. The enrollment_records target takes the selector
  // modulo 7, and enrollment_requests takes it modulo 4.
  auto tagged = [](uint8_t which, ByteSpan b) {
    Bytes out{which};
    out.resize(1 + b.size());
    std::copy(b.begin(), b.end(), out.begin() + 1);
    return out;
  };
  ByteArray<32> s1, s2, psk;
  s1.fill(0x11);
  s2.fill(0x22);
  psk.fill(0x77);
  const EntityKeypair issuer = EntityKeypair::from_secret(s1);
  const EntityKeypair device = EntityKeypair::from_secret(s2);
  InviteTerms t;
  t.trust_domain = "home.lab";
  // The domain id is derived from the psk that also goes into the bundle, so the invite and the
  // bundle describe the same domain.
  t.trust_domain_id = bootstrap_trust_domain_digest(psk);
  t.direct_endpoint = "192.0.2.7:4100";
  t.relay = InviteRelay{"relay.example:7000", {}};
  // The invite runs from 1000 to 2000; the receipt, join request and renewal below use 1500,
  // inside that span.
  t.issued_at = 1000;
  t.expires_at = 2000;
  t.relations = {InviteRelation::Zori};
  // The records build on one another: the intent is made for this invite and device, the receipt
  // is issued over both, and the bundle carries the receipt with the device's own secret. Changing
  // the terms therefore changes the later seeds too.
  InviteRecord invite = InviteRecord::mint(t, issuer).value();
  RedemptionIntent intent = RedemptionIntent::for_invite(invite, device.entity_id()).value();
  Bytes receipt = MembershipReceipt::issue(issuer, invite, intent, 1500);
  CredentialBundle bundle(receipt, psk, s2, 9);
  bundle.with_contact_address(SocketAddr::v4({192, 0, 2, 9}, 4100));
  std::string token(InviteToken::encode(invite).text());
  seed("enrollment_records", "token", tagged(0, as_bytes(token)));
  seed("enrollment_records", "invite", tagged(1, invite.raw));
  seed("enrollment_records", "intent", tagged(2, intent.encode()));
  seed("enrollment_records", "receipt", tagged(3, receipt));
  seed("enrollment_records", "bundle", tagged(4, bundle.encode()));
  // The ledger seed holds two entries, one still on offer and one issued, so both states are
  // decoded.
  LedgerEntry offered;
  offered.nonce = invite.nonce;
  offered.invite_digest = invite_digest(invite);
  offered.issued_at = 1000;
  offered.expires_at = 2000;
  LedgerEntry issued = offered;
  // The second entry starts as a copy. Setting a byte of the offer id and flipping the lowest bit
  // of the nonce and digest keeps the two from sharing an identity in the ledger.
  issued.offer_id[0] = 1;
  issued.nonce[0] ^= 1;
  issued.invite_digest[0] ^= 1;
  issued.state = IssuedState{claim_key(intent), 1500, {}, 1500, 1500 + kRecoveryWindowSecs,
                             bundle.encode()};
  seed("enrollment_records", "ledger",
       tagged(5, encode_ledger_snapshot(issuer.entity_id(), 7, {offered, issued})));

  BootstrapTerms b;
  b.root = issuer.entity_id().bytes;
  b.nonce_expires_at = 2000;
  b.rendezvous = "anchor.example:443";
  b.anchor_noise_pubkey.fill(0x44);
  // The bootstrap credential reuses the psk and issuer of the invite, but is minted on its own and
  // needs neither invite nor receipt.
  b.psk = SecretBytes<32>(std::span<const uint8_t, 32>(psk));
  b.psk_expires_at = 3000;
  b.bootstrap_url = "http://localhost:8080/join";
  std::string credential = mint_bootstrap_credential(b, issuer).value().encode();
  seed("enrollment_records", "bootstrap", tagged(6, as_bytes(credential)));

  // The device's snapshot without its digest, which the target appends.
  auto without_digest = [](Bytes s) {
    // Drops the trailing 32-byte digest; the targets compute it afresh over what the fuzzer
    // leaves. The input has to be at least 32 bytes long, or the subtraction wraps round.
    s.resize(s.size() - 32);
    return s;
  };
  // Three states of one join: waiting has neither bundle nor leaving time, joined has the bundle,
  // and left has the time 1700 without a bundle.
  seed("device_join", "waiting",
       without_digest(encode_device_join_snapshot(device, invite.raw, intent, nullptr, {})));
  seed("device_join", "joined",
       without_digest(encode_device_join_snapshot(device, invite.raw, intent, &bundle, {})));
  seed("device_join", "left",
       without_digest(encode_device_join_snapshot(device, invite.raw, intent, nullptr, 1700)));

  // The requests a device sends over mesh RPC, signed with its key.
  StandaloneJoinRequest join;
  // Signing comes last because signing_message() is built from the fields of the request; one set
  // afterwards would no longer match the signature. The renewal below keeps the same order.
  join.invite = invite.raw;
  join.device = device.entity_id();
  join.issuer_node = 9;
  join.issued_at = 1500;
  join.nonce.fill(0x5a);
  join.signature = device.sign(join.signing_message());
  seed("enrollment_requests", "standalone_join", tagged(0, join.encode()));
  SubnetLeafRenewal renewal;
  renewal.invite = invite.raw;
  renewal.device = device.entity_id();
  renewal.timestamp = 1500;
  renewal.nonce.fill(0xa5);
  renewal.signature = device.sign(renewal.signing_message());
  seed("enrollment_requests", "renewal", tagged(1, renewal.encode()));
  // Membership records without their digest, which the target appends,
  // each for a link invite of its kind.
  InviteTerms subnet_link = t;
  // Copies the common terms, then replaces the relation and adds the offer that goes with it. The
  // channel link below does the same with its own relation and offer.
  subnet_link.relations = {InviteRelation::Subnet};
  subnet_link.subnet_offer = SubnetOffer{issuer.entity_id(), SubnetId{0x03090000}, 2, 3};
  const InviteRecord subnet_invite = InviteRecord::mint(subnet_link, issuer).value();
  InviteTerms channel_link = t;
  channel_link.relations = {InviteRelation::Channel};
  channel_link.channel_offer = ChannelOffer{ChannelName::create("home/lights").value(), issuer.entity_id(), 2};
  const InviteRecord channel_invite = InviteRecord::mint(channel_link, issuer).value();
  // Repeats the offer above: the same subnet 0x03090000, the same 2 and the same 3, now granted to
  // the device. Should the offer change, this has to follow.
  auto leaf = SubnetGrant::issue(issuer, issuer.entity_id(), SubnetId{0x03090000}, 2,
                                 device.entity_id(), 3, 1, 1000, 3600);
  const Bytes held = SubnetCredentialSet{*leaf}.encode();
  // Selector 2 is the subnet kind in the target and 3 the channel kind, so the byte and the
  // StandaloneKind have to match. The three seeds hold a credential, a leaving time, and neither.
  seed("enrollment_requests", "subnet_membership",
       tagged(2, without_digest(encode_standalone_membership(StandaloneKind::Subnet, subnet_invite.raw,
                                                             device.entity_id(), 9, held, {}))));
  seed("enrollment_requests", "subnet_membership_left",
       tagged(2, without_digest(encode_standalone_membership(StandaloneKind::Subnet, subnet_invite.raw,
                                                             device.entity_id(), 9, {}, 1700))));
  seed("enrollment_requests", "channel_membership_waiting",
       tagged(3, without_digest(encode_standalone_membership(StandaloneKind::Channel, channel_invite.raw,
                                                             device.entity_id(), 9, {}, {}))));
}

// A one-link delegation to the leaf, and one through a middle key; each with
// the envelope of a call to "echo" at the gate's fixed time.
void delegation_headers() {
  ByteArray<32> s1, s2, s3;
  // Fill 1 is the secret behind the gate's fixed root in the delegation_headers target; with
  // another fill the chains would start from a key that gate does not accept.
  s1.fill(1);
  s2.fill(2);
  s3.fill(3);
  const EntityKeypair root = EntityKeypair::from_secret(s1);
  const EntityKeypair middle = EntityKeypair::from_secret(s2);
  const EntityKeypair leaf = EntityKeypair::from_secret(s3);
  // The same time as the gate's fixed clock, kGateNow. Tokens and envelopes carry it, so the two
  // constants have to move together.
  const uint64_t now = 1'700'000'000;
  const ChannelHash hash = channel_hash(ChannelName::create(kDelegationChannel).value());
  const Bytes body = {1, 2, 3};
  // Lays out an input as the target splits it: 2 bytes of chain length, the chain, the 80-byte
  // envelope, then the body. The leaf signs the tool name, body, time and nonce, so "echo" has to
  // be the name the target passes to the gate.
  auto headers = [&](const TokenChain& chain, uint64_t nonce) {
    Bytes c = chain.encode();
    Bytes out(2);
    le::store16(out.data(), static_cast<uint16_t>(c.size()));
    out.insert(out.end(), c.begin(), c.end());
    Bytes env = DelegationEnvelope{
        now, nonce, leaf.sign(delegation_invoke_message("echo", body, now, nonce))}.encode();
    out.insert(out.end(), env.begin(), env.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // The root grants the leaf the subscribe right directly, without the right to delegate further.
  TokenChain direct;
  direct.links.push_back(
      PermissionToken::issue(root, leaf.entity_id(), hash, kRightSubscribe, 0, 0, 3600, now)
          .value());
  seed("delegation_headers", "one_link", headers(direct, 1));
  // Here the root's link to the middle key adds kRightDelegate, which the middle key needs in
  // order to grant anything on.
  TokenChain two;
  two.links.push_back(
      PermissionToken::issue(root, middle.entity_id(), hash, kRightSubscribe | kRightDelegate, 0,
                             1, 3600, now)
          .value());
  // Starts as a copy of the first link, so channel and times carry over, then narrows it: the
  // middle key issues to the leaf, without kRightDelegate and at depth 0. The copied signature is
  // the root's, so the middle key has to sign again after the changes.
  PermissionToken second = two.links.back();
  second.issuer = middle.entity_id();
  second.subject = leaf.entity_id();
  second.rights = kRightSubscribe;
  second.depth = 0;
  (void)second.sign_with(middle);
  two.links.push_back(second);
  seed("delegation_headers", "two_links", headers(two, 2));

  // An envelope alone is 80 bytes. The variants cut to 79 and stretched to 81 are seeds for the
  // refusal path, as the target expects any other size not to decode.
  const Bytes env = DelegationEnvelope{now, 1, leaf.sign(delegation_invoke_message("echo", body, now, 1))}.encode();
  seed("delegation_envelope", "signed", env);
  seed("delegation_envelope", "short", Bytes(env.begin(), env.end() - 1));
  Bytes longer = env;
  longer.push_back(0);
  seed("delegation_envelope", "long", longer);
}

void subnet_records() {
  ByteArray<32> s1, s2, s3;
  s1.fill(1);
  s2.fill(2);
  s3.fill(3);
  const EntityKeypair root = EntityKeypair::from_secret(s1);
  const EntityKeypair issuer_key = EntityKeypair::from_secret(s2);
  const EntityId a = root.entity_id();
  const EntityId subj = EntityKeypair::from_secret(s3).entity_id();
  const SubnetId scope{0x03070000};
  // The short form of a credential set: a single leaf granted by the root, with no issuer in
  // between.
  auto direct = SubnetCredentialSet{*SubnetGrant::issue(root, a, scope, 4, subj, 3, 1, 1000, 600)};
  // The longer form: the root grants 0x03070000 to an issuer key, which then issues a leaf for the
  // narrower 0x03070200. The issuer owns its key, hence the clone.
  auto ig = *SubnetIssuerGrant::issue(root, a, scope, 4, issuer_key.entity_id(), 7, 1, 1000, 6000);
  auto delegated = *issue_delegated_leaf(SubnetNodeIssuer{issuer_key.clone(), ig, 600, 2}, a,
                                         SubnetId{0x03070200}, 4, 1, subj, 2000);
  seed("subnet_credentials", "direct", direct.encode());
  seed("subnet_credentials", "delegated", delegated.encode());
  // The order counts: facts[3] and facts[4], the two floor facts, are picked by index below for
  // the floor store and the status request. A fact inserted ahead of them would shift both.
  const SubnetControlFact facts[] = {
      {*sign_descriptor_fact(root, a, scope, 4, 1, 1000)},
      {*SubnetControlFact::GatewayAdvertisement::sign(root, a, scope, 4, subj, 7, 1, 10, 20)},
      {*sign_export_policy_fact(root, a, scope, 4, {1, 2, 3}, 1, 10, 20)},
      {*sign_revocation_floor_fact(root, a, scope, 4, 5, 1, 1000)},
      {*sign_subject_floor_fact(root, a, scope, 4, subj, 7, 5, 1, 1000)},
  };
  for (const auto& f : facts) seed("subnet_control_fact", std::string(f.kind_name()), f.encode());
  seed("floor_store", "empty", encode_floor_store({}));
  seed("floor_store", "two_floors", encode_floor_store({facts[3].encode(), facts[4].encode()}));
  // Asks about the subject floor in facts[4], with the same scope and subject as that fact.
  auto req = *FloorStatusRequest::issue(root, a, scope, 4, subj, subj, facts[4].encode(), 1000);
  // The first byte picks the decoder by its lowest bit, 0 for the request and 1 for the
  // attestation built below.
  Bytes r{0};
  Bytes rb = req.encode_signed();
  r.insert(r.end(), rb.begin(), rb.end());
  seed("floor_status", "request", r);
  // The attestation is signed over the digest of the request above, so the two seeds form a
  // matching question and answer.
  auto att = *FloorStatusAttestation::sign(root, req.digest(), {FloorStatus::Raised}, 1, 5, 0, 0,
                                           true);
  Bytes at{1};
  auto ab = att.encode();
  at.insert(at.end(), ab.begin(), ab.end());
  seed("floor_status", "attestation", at);
  SubnetPresentation p;
  // Ties the presentation to the delegated credential set, which the Presentation leg below sends
  // along with it. It is signed with s3, the key of the subject that set was issued to.
  p.credential_digest = credential_set_digest(delegated);
  p.rights = 1;
  (void)p.sign(EntityKeypair::from_secret(s3));
  const SubnetAdmissionLeg legs[] = {
      {SubnetAdmissionLeg::ChallengeRequest{1}},
      {SubnetAdmissionLeg::AdmissionChallenge{2, a, 3, s1}},
      {SubnetAdmissionLeg::Presentation{3, p, delegated}},
      {SubnetAdmissionLeg::AdmissionOutcome{4, 9}},
      {SubnetAdmissionLeg::AdmissionRelease{5, a, scope}},
      {SubnetAdmissionLeg::ReleaseAck{6, true}},
  };
  // Named after the leg's kind, so two legs of one kind would end up in one file.
  for (const auto& l : legs) seed("admission_leg", "kind" + std::to_string(l.kind()), l.encode());
}

// The frames and attestations all refer to one interest, by its fields or its digest, so the
// interest has to be complete before the first of them is made.
void sensing_records() {
  SensingInterest interest;
  interest.capability = "room.temperature";
  interest.constraints.entries = {{"unit", "C"}};
  interest.first_bound = WideDuration{1, 500'000'000};
  interest.selector = SensingSelector::of_tags({{"zone", "3"}});
  interest.quorum = {SensingQuorum::Form::Clamped, 2};
  interest.audience.fill(0x42);
  const SensingFrame provider =
      SensingFrame::provider_registration(interest, 7, WideDuration::from_secs(2), WideDuration::from_secs(30));
  // The same registration in its other form: the remaining fields are kept, so the two seeds
  // differ in what the form changes.
  SensingFrame consumer = provider;
  consumer.form = SensingFrame::Form::CapabilityRegistration;
  seed("sensing_frame", "provider_registration", *provider.encode());
  seed("sensing_frame", "capability_registration", *consumer.encode());
  // A release naming node 7, the one registered above, and then one naming no node.
  seed("sensing_frame", "release", *SensingFrame::release_of(interest.digest(), NodeId{7}).encode());
  seed("sensing_frame", "release_any", *SensingFrame::release_of(interest.digest(), std::nullopt).encode());

  // Answers the interest above: digest, capability and root are copied from it and the origin is
  // node 7. The signature is fill bytes, not made with a key.
  SensingAttestation a;
  a.interest_digest = interest.digest();
  a.origin = 7;
  a.incarnation = 1'700'000'000'000'000'000ull;
  a.capability = interest.capability;
  a.generation = 3;
  a.kind = {1, 40};
  a.cadence = WideDuration::from_secs(1);
  a.seq = 12;
  a.floor = WideDuration::from_secs(1);
  a.root = interest.audience;
  a.signature.fill(0x5A);
  seed("sensing_attestation", "observation", *a.encode());
  // A refusal has its own status and kind and no cadence, which lets this seed cover the absent
  // optional field.
  SensingAttestation beat = a;
  beat.status = 2;
  beat.kind = {AttestationKind::kRefusalBeat, 0};
  beat.cadence.reset();
  seed("sensing_attestation", "refusal_beat", *beat.encode());
}

// Runs of operations on the sensing arms' node (see sensing_arm_fixture.h).
void sensing_arm_runs() {
  // The fixture says which target each seed belongs to, so one list can serve several corpora.
  for (const fuzz::SensingSeed& s : fuzz::sensing_arm_seeds()) seed(s.target, s.name, s.bytes);
}

// Takes the corpus directory as its one argument and returns 2 on wrong usage. The groups share
// nothing but g_root, so their order is free; a record that cannot be built stops the run, leaving
// the seeds written before it.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus dir>\n");
    return 2;
  }
  // Has to come before the first group, as seed() would otherwise write relative to the current
  // directory.
  g_root = argv[1];
  packets();
  handshakes();
  identity_proofs();
  relay_frames();
  stream_controls();
  session_ends();
  route_updates();
  compact_records();
  hulvo_stores();
  cli_inputs();
  membership_messages();
  talvor_records();
  replication_messages();
  capability_records();
  rpc_messages();
  subnet_records();
  enrollment_records();
  delegation_headers();
  sensing_records();
  sensing_arm_runs();
  std::printf("seeds written under %s\n", argv[1]);
  return 0;
}
