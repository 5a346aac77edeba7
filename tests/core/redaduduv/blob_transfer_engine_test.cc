// Blob transfers between real nodes on loopback: a holder serving its store,
// a requester fetching and verifying, and what each side reports when the
// other cannot take part.
#include "core/redaduduv/blob_transfer_engine.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <fstream>

#include "blob_test_support.h"
#include "support/temp_dir.h"
#include "core/redaduduv/blob_fetch.h"
#include "core/redaduduv/blob_transfer_control.h"
#include "core/redaduduv/blob_transfers_service.h"
#include "core/redaduduv/chunk_plan.h"
#include "core/channels/channel_config.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/peer_route.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/egress/stream_frames.h"
#include "core/zori/inbound/live_node_support.h"
#include "core/redaduduv/reply_stream.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "wire/builder_pool.h"
#include "wire/control_send.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "platform/blake3.h"
#include "wire/stream.h"
#include "core/zori/subprotocol_table.h"
#include "core/zori/config.h"
#include "core/zori/transport.h"
#include "wire/packet.h"

namespace zev {
namespace {

using inbound_test::LiveMeshTest;
using inbound_test::LiveNode;
using testing::eventually;
using testing::patterned_bytes;

// Seals a packet of `from`'s own toward `to` on any stream and sequence and
// sends it: what a third node can forge on a requester's predictable ids.
Status<std::string> forge(Runtime& rt, LiveNode& from, NodeId to, StreamId stream, uint64_t seq,
                          std::vector<Bytes> events, SubprotocolId subprotocol = 0x0000) {
  auto node = from.node;
  return rt
      .block_on([node, to, stream, seq, events, subprotocol]() -> asio::awaitable<Status<std::string>> {
        auto entry = node->sessions().get_by_node(to);
        if (!entry || !entry->session) co_return err(std::string("no session"));
        std::vector<ByteSpan> spans(events.begin(), events.end());
        const PeerRoute route = route_to_peer(*entry, static_cast<uint32_t>(node->node_id()));
        SharedBytes packet;
        {
          PooledBuilder builder = PooledBuilder::checkout(entry->session->pool());
          packet = seal_for_route(*builder, route, stream, seq, spans, packet_flags::kReliable, subprotocol);
        }
        auto sending = node->egress()->transport.send_datagram(packet.span(), route.address);
        auto sent = co_await std::move(sending);
        if (!sent.ok()) co_return err(sent.error().message());
        co_return Status<std::string>();
      })
      .value();
}

// A holder that answers every request with a script of its own, sent on
// the real reply stream, then optionally resets the stream. The node's
// slot owns it, so it holds its node weakly.
class ScriptedHolder final : public BlobTransferService {
 public:
  ScriptedHolder(const std::shared_ptr<ZoriNode>& node, Runtime& rt, std::vector<Bytes> script, bool reset)
      : node_(node), rt_(&rt), script_(std::move(script)), reset_(reset) {}
  void on_requests(NodeId from, StreamId stream, std::vector<SharedBytes>) override {
    auto node = node_.lock();
    if (!node) return;
    spawn(*rt_, play(std::move(node), from, stream, script_, reset_));
  }
  bool expects_reply(StreamId, SessionId) override { return false; }
  void on_reply(StreamId, SessionId, uint64_t, std::span<const ByteSpan>) override {}
  void on_reset(StreamId, SessionId, const std::string&) override {}

 private:
  static asio::awaitable<void> play(std::shared_ptr<ZoriNode> node, NodeId to, StreamId stream,
                                    std::vector<Bytes> script, bool reset) {
    auto handle = open_reply_stream(*node, to, stream, kReplyStreamSettings);
    if (!handle.ok()) co_return;
    for (const Bytes& event : script) {
      const ByteSpan events[] = {event};
      auto sending = stream_send_with_retry(node, *handle, events, 64);
      auto sent = co_await std::move(sending);
      if (!sent.ok()) co_return;
    }
    if (reset) {
      const auto frame = StreamResetFrame{stream}.encode();
      auto resetting = send_subprotocol_frame(*node->control_egress(), to, 0x0B02, Bytes(frame.begin(), frame.end()));
      (void)co_await std::move(resetting);
    }
  }
  std::weak_ptr<ZoriNode> node_;
  Runtime* rt_;
  std::vector<Bytes> script_;
  bool reset_;
};

// A holder that refuses one hash at once and leaves every other request
// hanging after its header, counting the requests and the resets it gets.
class HangingHolder final : public BlobTransferService {
 public:
  HangingHolder(const std::shared_ptr<ZoriNode>& node, Runtime& rt, const ByteArray<32>& refused)
      : node_(node), rt_(&rt), refused_(refused) {}
  void on_requests(NodeId from, StreamId stream, std::vector<SharedBytes> events) override {
    auto node = node_.lock();
    if (!node) return;
    for (const SharedBytes& e : events) {
      auto request = BlobTransferRequest::decode(e.span());
      if (!request.ok()) continue;
      ++requests;
      Bytes header = request->hash == refused_ ? TransferHeader::not_found().encode() : TransferHeader::start(3).encode();
      spawn(*rt_, answer(node, from, stream, std::move(header)));
    }
  }
  bool expects_reply(StreamId, SessionId) override { return false; }
  void on_reply(StreamId, SessionId, uint64_t, std::span<const ByteSpan>) override {}
  void on_reset(StreamId, SessionId, const std::string&) override { ++resets; }
  std::atomic<int> requests{0};
  std::atomic<int> resets{0};

 private:
  static asio::awaitable<void> answer(std::shared_ptr<ZoriNode> node, NodeId to, StreamId stream, Bytes header) {
    auto handle = open_reply_stream(*node, to, stream, kReplyStreamSettings);
    if (!handle.ok()) co_return;
    const ByteSpan events[] = {header};
    auto sending = stream_send_with_retry(node, *handle, events, 64);
    (void)co_await std::move(sending);
  }
  std::weak_ptr<ZoriNode> node_;
  Runtime* rt_;
  ByteArray<32> refused_;
};

// Every step of each sequence in turn, until each ends.
asio::awaitable<std::vector<Result<Bytes, BlobError>>> every_step(std::vector<BlobChunkStream> streams) {
  std::vector<Result<Bytes, BlobError>> out;
  for (BlobChunkStream& s : streams) {
    for (;;) {
      auto stepping = s.next();
      auto step = co_await std::move(stepping);
      if (!step) break;
      out.push_back(std::move(*step));
    }
  }
  co_return out;
}

BlobRef ref_for(ByteSpan payload) {
  return build_blob_ref(plan_payload_chunks(payload).value(), "zori://" + hash_hex(blake3(payload))).value();
}

struct BlobTransferLive : LiveMeshTest {
  LiveNode* requester = nullptr;
  LiveNode* holder = nullptr;
  std::shared_ptr<ZoriBlobStore> holder_store;

  void SetUp() override {
    requester = &add_node(nullptr, false);
    holder = &add_node(nullptr, false);
    connect(*requester, *holder);
    holder_store = std::make_shared<ZoriBlobStore>("holder", Hulvo{});
    serve_blob_transfer(holder->node, holder_store);
    serve_blob_transfer(requester->node, std::make_shared<ZoriBlobStore>("requester", Hulvo{}));
  }
  BlobRef stored(ByteSpan payload) {
    BlobRef ref = ref_for(payload);
    auto st = rt->block_on([store = holder_store, ref, payload]() -> asio::awaitable<Status<BlobError>> {
      auto storing = store->store(ref, payload);
      co_return co_await std::move(storing);
    });
    EXPECT_TRUE(st.ok() && st->ok());
    return ref;
  }
  Result<Bytes, BlobError> fetch(const BlobRef& ref, NodeId from = 0) {
    auto node = requester->node;
    const NodeId peer = from == 0 ? holder->id() : from;
    auto r = rt->block_on([node, peer, ref]() -> asio::awaitable<Result<Bytes, BlobError>> {
      auto fetching = fetch_blob_bytes(node, peer, ref);
      co_return co_await std::move(fetching);
    });
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  size_t holder_streams() const {
    auto s = holder->node->sessions().session_of(requester->id());
    return s ? s->streams().stream_count() : 0;
  }
};

// Every size the protocol treats differently arrives whole and verified;
// nothing stays awaited, and the holder closes each reply stream once the
// requester acknowledged it.
TEST_F(BlobTransferLive, ContentsOfEveryShapeArriveWholeAndStreamsClose) {
  const size_t base_streams = holder_streams();
  struct Case {
    const char* what;
    size_t size;
  };
  const Case cases[] = {{"empty", 0}, {"one slice and one byte", 8001}, {"four chunks", 16u << 20}};
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes payload = patterned_bytes(c.size, seed++);
    const BlobRef ref = stored(payload);
    auto got = fetch(ref);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == payload);
    EXPECT_EQ(installed_blob_engine(*requester->node)->awaited().size(), 0u);
    EXPECT_TRUE(eventually([&] { return holder_streams() == base_streams; }));
  }
}

// A holder over a store on disk serves chunk files it has not opened by
// reading them a send at a time (never loading them): each size whose
// slices split differently arrives whole, and no chunk file is opened.
TEST_F(BlobTransferLive, ChunksOnDiskAreServedWithoutBeingLoaded) {
  testing::TempDir dir;
  const size_t sizes[] = {8001, 3 * 8000 + 50, 32 * 8000 + 1, kChunkSize + 8000 + 20};
  std::vector<Bytes> payloads;
  std::vector<BlobRef> refs;
  {
    Hulvo h;
    h.with_persistent_dir(dir.path()).with_runtime(*rt);
    auto writer = std::make_shared<ZoriBlobStore>("writer", h);
    writer->with_persistent_chunks(true);
    uint8_t seed = 40;
    for (size_t size : sizes) {
      payloads.push_back(patterned_bytes(size, seed++));
      refs.push_back(ref_for(payloads.back()));
      const BlobRef ref = refs.back();
      const ByteSpan payload = payloads.back();
      auto st = rt->block_on([writer, ref, payload]() -> asio::awaitable<Status<BlobError>> {
        auto storing = writer->store(ref, payload);
        co_return co_await std::move(storing);
      });
      ASSERT_TRUE(st.ok() && st->ok());
    }
    for (HulvoFile& f : h.all_files()) ASSERT_TRUE(f.close().ok());
  }
  Hulvo h;
  h.with_persistent_dir(dir.path()).with_runtime(*rt);
  auto served = std::make_shared<ZoriBlobStore>("served", h);
  served->with_persistent_chunks(true);
  serve_blob_transfer(holder->node, served);
  for (size_t i = 0; i < refs.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    auto got = fetch(refs[i]);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == payloads[i]);
  }
  EXPECT_TRUE(h.all_files().empty());
}

// An unknown hash is answered at once; a requester without an engine or
// without a session fails before sending anything, with the texts callers
// print.
TEST_F(BlobTransferLive, RefusalsComeAtOnceWithTheirTexts) {
  const ByteArray<32> unknown = testing::filled_hash(7);
  BlobRef small{SmallBlobRef{unknown, 3, "zori://x"}};
  auto missing = fetch(small);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(BlobError::Kind::NotFound));
  EXPECT_EQ(missing.error().text(), "transfer: holder NotFound");
  EXPECT_EQ(installed_blob_engine(*holder->node)->bad_requests(), 0u);

  auto no_session = fetch(small, 0x1234);
  ASSERT_FALSE(no_session.ok());
  EXPECT_EQ(no_session.error().message(),
            "blob backend error: blob transfer: send request failed: connection error: transfer control: no "
            "session for 0x1234");

  BlobRef tree{TreeBlobRef{"zori://t", BlobEncoding::replicated(), unknown, 1, 1}};
  auto refused = fetch(tree);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "dir transfer: BlobRef::Tree not supported by the directory wrapper");

  set_blob_transfer_service(*requester->node, nullptr);
  auto no_engine = fetch(small);
  ASSERT_FALSE(no_engine.ok());
  EXPECT_EQ(no_engine.error().text(), "blob transfer: engine not installed (serve_blob_transfer?)");
}

// Stream ids are the node's counter from 1 with bit 61 set, kept across a
// replaced engine so no id repeats.
TEST_F(BlobTransferLive, StreamIdsCountFromOneAcrossEngines) {
  auto engine = installed_blob_engine(*requester->node);
  EXPECT_EQ(engine->next_stream_id(), (uint64_t{1} << 61) + 1);
  serve_blob_transfer(requester->node, std::make_shared<ZoriBlobStore>("again", Hulvo{}));
  auto replaced = installed_blob_engine(*requester->node);
  EXPECT_NE(replaced, engine);
  EXPECT_EQ(replaced->next_stream_id(), (uint64_t{1} << 61) + 2);
}

// A node serving or fetching blobs gets a receive buffer that holds the
// reply windows of 16 fetches at once (as far as the kernel allows); a node
// without an engine keeps its configured one.
TEST_F(BlobTransferLive, AnEngineRaisesTheSocketReceiveBuffer) {
  auto rcvbuf = [](ZoriNode& node) {
    int have = 0;
    socklen_t len = sizeof have;
    EXPECT_EQ(::getsockopt(node.transport()->native_handle(), SOL_SOCKET, SO_RCVBUF, &have, &len), 0);
    return have;
  };
  long rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  if (rmem_max <= static_cast<long>(ZoriNodeConfig{}.recv_buffer_size)) {
    GTEST_SKIP() << "net.core.rmem_max " << rmem_max << " allows no larger buffer";
  }
  LiveNode& plain = add_node(nullptr, false);
  const int configured = rcvbuf(*plain.node);
  const int raised = static_cast<int>(std::min<long>(kTransferRecvBuffer, rmem_max)) * 2;  // Linux doubles it
  EXPECT_LT(configured, raised);
  EXPECT_EQ(rcvbuf(*requester->node), raised);
  EXPECT_EQ(rcvbuf(*holder->node), raised);
  serve_blob_transfer(plain.node, std::make_shared<ZoriBlobStore>("plain", Hulvo{}));
  EXPECT_EQ(rcvbuf(*plain.node), raised);
}

// A chunk sequence yields one unit per step, in order, a Tree yields
// exactly one failure, and a chunk the holder lacks ends the sequence: the
// chunks after it, asked for ahead, are given up with it, nothing of them
// left awaited.
TEST_F(BlobTransferLive, ChunkStreamYieldsUnitsInOrder) {
  const Bytes payload = patterned_bytes(kChunkSize + 5, 9);
  const BlobRef ref = stored(payload);
  const Bytes three = patterned_bytes(2 * kChunkSize + 5, 10);
  BlobRef gap = stored(three);
  std::get<ManifestBlobRef>(gap.v).chunks[1].hash = testing::filled_hash(0x6A);
  auto node = requester->node;
  const NodeId peer = holder->id();
  auto parts = rt->block_on([node, peer, ref, gap]() -> asio::awaitable<std::vector<Result<Bytes, BlobError>>> {
    BlobRef tree{TreeBlobRef{"zori://t", BlobEncoding::replicated(), ByteArray<32>{}, 1, 1}};
    std::vector<BlobChunkStream> streams;
    streams.push_back(blob_chunk_stream(node, peer, ref));
    streams.push_back(blob_chunk_stream(node, peer, tree));
    streams.push_back(blob_chunk_stream(node, peer, gap));
    auto stepping = every_step(std::move(streams));
    co_return co_await std::move(stepping);
  });
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 5u);
  ASSERT_TRUE((*parts)[0].ok() && (*parts)[1].ok());
  EXPECT_TRUE((*parts)[0].value() == Bytes(payload.begin(), payload.begin() + kChunkSize));
  EXPECT_TRUE((*parts)[1].value() == Bytes(payload.begin() + kChunkSize, payload.end()));
  ASSERT_FALSE((*parts)[2].ok());
  EXPECT_EQ((*parts)[2].error().text(), "BlobRef::Tree not supported by the transport wrapper");
  ASSERT_TRUE((*parts)[3].ok());
  EXPECT_TRUE((*parts)[3].value() == Bytes(three.begin(), three.begin() + kChunkSize));
  ASSERT_FALSE((*parts)[4].ok());
  EXPECT_EQ((*parts)[4].error().text(), "transfer: holder NotFound");
  EXPECT_EQ(installed_blob_engine(*requester->node)->awaited().size(), 0u);
}

// A chunk that fails while the ones after it are out: the sequence reports
// it and ends, and each transfer still out is reset toward the holder, so
// the holder does not serve or wait on them any longer.
TEST_F(BlobTransferLive, AFailedChunkResetsTheTransfersAheadOfIt) {
  const ByteArray<32> refused = testing::filled_hash(0x51);
  auto hanging = std::make_shared<HangingHolder>(holder->node, *rt, refused);
  set_blob_transfer_service(*holder->node, hanging);
  std::vector<ChunkRef> chunks = {{refused, static_cast<uint32_t>(kChunkSize)}};
  for (uint8_t i = 1; i < 6; ++i) chunks.push_back({testing::filled_hash(0x60 + i), static_cast<uint32_t>(kChunkSize)});
  const BlobRef ref{ManifestBlobRef{"zori://t", BlobEncoding::replicated(), chunks, 6 * kChunkSize}};
  auto node = requester->node;
  const NodeId peer = holder->id();
  auto parts = rt->block_on([node, peer, ref]() -> asio::awaitable<std::vector<Result<Bytes, BlobError>>> {
    std::vector<BlobChunkStream> streams;
    streams.push_back(blob_chunk_stream(node, peer, ref));
    auto stepping = every_step(std::move(streams));
    co_return co_await std::move(stepping);
  });
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 1u);
  ASSERT_FALSE(parts->front().ok());
  EXPECT_EQ(parts->front().error().text(), "transfer: holder NotFound");
  EXPECT_EQ(installed_blob_engine(*requester->node)->awaited().size(), 0u);
  ASSERT_TRUE(eventually([&] { return hanging->resets.load() == 3; }));
  EXPECT_EQ(hanging->requests.load(), static_cast<int>(kChunksInFlight));
}

// A fetch from a holder without an engine waits; the service lists it,
// reports it, and a cancel ends it at once with Cancelled and removes it.
TEST_F(BlobTransferLive, AStalledFetchIsListedAndCancelled) {
  set_blob_transfer_service(*holder->node, nullptr);
  auto node = requester->node;
  const NodeId peer = holder->id();
  const ByteArray<32> hash = testing::filled_hash(3);
  auto fetch = spawn(*rt, [node, peer, hash]() -> asio::awaitable<Result<Bytes, BlobError>> {
    auto fetching = blob_transfer_control(node, peer, hash);
    co_return co_await std::move(fetching);
  });
  auto engine = installed_blob_engine(*requester->node);
  ASSERT_TRUE(eventually([&] { return engine->awaited().size() == 1; }));
  const uint64_t id = engine->awaited().list().front().stream_id;

  auto listed = answer_blob_transfers(engine.get(), true, TransferRpcRequest{}.encode());
  const auto* list = std::get_if<0>(&listed.v);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ(list->front().holder, peer);
  EXPECT_EQ(list->front().expected_hash, hash);
  EXPECT_EQ(list->front().total_bytes, std::nullopt);
  auto one = answer_blob_transfers(engine.get(), true, TransferRpcRequest{TransferRpcRequest::Kind::Get, id}.encode());
  ASSERT_TRUE(std::get_if<1>(&one.v) && std::get<1>(one.v).has_value());
  EXPECT_EQ(answer_blob_transfers(engine.get(), false, TransferRpcRequest{}.encode()).debug(), "Error(Unauthorized)");

  auto cancel = TransferRpcRequest{TransferRpcRequest::Kind::Cancel, id}.encode();
  EXPECT_EQ(answer_blob_transfers(engine.get(), true, cancel).debug(), "Cancelled { existed: true }");
  auto ended = fetch.blocking_join();
  ASSERT_TRUE(ended.ok());
  ASSERT_FALSE(ended->ok());
  EXPECT_TRUE(ended->error().is(BlobError::Kind::Cancelled));
  EXPECT_EQ(engine->awaited().size(), 0u);
  EXPECT_EQ(answer_blob_transfers(engine.get(), true, cancel).debug(), "Cancelled { existed: false }");
  // The requester's side of the stream is closed with the fetch.
  auto session = requester->node->sessions().session_of(peer);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->streams().get(id));
}

// A third node that knows the requester's next stream id forges a header,
// a slice and a reset on it: each is dropped and counted, the awaited entry
// stays untouched, and the fetch from the real holder still completes.
TEST_F(BlobTransferLive, AThirdNodeCannotAnswerOrResetAnotherHoldersTransfer) {
  LiveNode& intruder = add_node(nullptr, false);
  connect(intruder, *requester);
  auto engine = installed_blob_engine(*requester->node);
  const Bytes payload = patterned_bytes(8001, 4);
  const BlobRef ref = stored(payload);
  const ByteArray<32> hash = ref.get<SmallBlobRef>()->hash;

  // The holder answers nothing while it has no engine: the fetch waits.
  set_blob_transfer_service(*holder->node, nullptr);
  auto node = requester->node;
  const NodeId peer = holder->id();
  auto stalled = spawn(*rt, [node, peer, hash]() -> asio::awaitable<Result<Bytes, BlobError>> {
    auto fetching = blob_transfer_control(node, peer, hash);
    co_return co_await std::move(fetching);
  });
  ASSERT_TRUE(eventually([&] { return engine->awaited().size() == 1; }));
  const uint64_t id = engine->awaited().list().front().stream_id;
  EXPECT_EQ(id, (uint64_t{1} << 61) + 1);  // predictable

  const Bytes forged_header = TransferHeader::start(3).encode();
  ASSERT_TRUE(forge(*rt, intruder, requester->id(), id, 0, {forged_header}).ok());
  ASSERT_TRUE(forge(*rt, intruder, requester->id(), id, 1, {Bytes{1, 2, 3}}).ok());
  const auto reset = StreamResetFrame{id}.encode();
  ASSERT_TRUE(inbound_test::send_frame(*rt, intruder, requester->id(), 0x0B02, {Bytes(reset.begin(), reset.end())}).ok());
  ASSERT_TRUE(eventually([&] { return engine->awaited().other_session_drops() >= 3; }));
  // Nor did the forgeries open the stream in the intruder's session.
  auto intruder_session = requester->node->sessions().session_of(intruder.id());
  ASSERT_TRUE(intruder_session);
  EXPECT_FALSE(intruder_session->streams().get(id));
  auto status = engine->awaited().get(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->bytes_received, 0u);
  EXPECT_EQ(status->total_bytes, std::nullopt);

  // Cancelled here; the next fetch, with the holder serving again, completes
  // while the intruder keeps forging on its id.
  EXPECT_TRUE(engine->awaited().fail(id, BlobError::cancelled()));
  ASSERT_TRUE(stalled.blocking_join().ok());
  serve_blob_transfer(holder->node, holder_store);
  ASSERT_TRUE(forge(*rt, intruder, requester->id(), id + 1, 0, {forged_header}).ok());
  auto got = fetch(ref);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == payload);
}

// The service's handler answers only an admin whose pinned entity owns the
// call's origin: an unpinned peer, a wrong origin and a non-admin are all
// Unauthorized; without an engine an admin hears EngineNotInstalled.
TEST_F(BlobTransferLive, TheServiceAnswersPinnedAdminsOnly) {
  const EntityKeypairHandle& caller = holder->node->keypair();
  auto answer = [&](std::vector<EntityId> admins, NodeId from, OriginHash origin) {
    auto handler = blob_transfers_handler(requester->node, std::move(admins));
    RpcRequest request;
    request.service = std::string(kBlobTransfersService);
    request.body = SharedBytes::copy_of(TransferRpcRequest{}.encode());
    RpcCallContext context;
    context.from_node = from;
    context.caller_origin = origin;
    auto r = rt->block_on([handler, request, context]() -> asio::awaitable<RpcHandlerResult> {
      auto handling = handler->handle(request, context);
      co_return co_await std::move(handling);
    });
    EXPECT_TRUE(r.ok() && r->ok());
    EXPECT_EQ(r->value().status, 0);
    return BlobTransfersResponse::decode(r->value().body.span()).value().debug();
  };
  const std::vector<EntityId> admins = {caller->entity_id()};
  EXPECT_EQ(answer(admins, holder->id(), caller->origin_hash()), "Error(Unauthorized)");  // not pinned yet
  requester->node->sessions().identity_pins->pinned_entities.insert(holder->id(), caller->entity_id());
  EXPECT_EQ(answer(admins, holder->id(), caller->origin_hash()), "Transfers([])");
  EXPECT_EQ(answer(admins, holder->id(), caller->origin_hash() + 1), "Error(Unauthorized)");
  EXPECT_EQ(answer({}, holder->id(), caller->origin_hash()), "Error(Unauthorized)");
  set_blob_transfer_service(*requester->node, nullptr);
  EXPECT_EQ(answer(admins, holder->id(), caller->origin_hash()), "Error(EngineNotInstalled)");
}

// The service registered on a node whose fetch stalls on an engine-less
// holder, called over RPC by a third node: an admin lists, gets and
// cancels it; a caller outside the admin set and a node without an engine
// answer with their errors.
TEST_F(BlobTransferLive, TheServiceAnswersOverRpc) {
  LiveNode& admin = add_node(nullptr, false);
  LiveNode& stranger = add_node(nullptr, false);
  for (LiveNode* caller : {&admin, &stranger}) {
    connect(*caller, *requester);
    auto proven = inbound_test::prove_live_identity(*rt, *caller, *requester);
    ASSERT_TRUE(proven.ok()) << proven.error().message();
    auto back = inbound_test::prove_live_identity(*rt, *requester, *caller);
    ASSERT_TRUE(back.ok()) << back.error().message();
  }
  requester->node->set_channel_configs(std::make_shared<ChannelConfigRegistry>());
  auto node = requester->node;
  const std::vector<EntityId> admins = {admin.node->keypair()->entity_id()};
  auto served = rt->block_on([&]() -> asio::awaitable<Result<Result<ServeHandle, ServeError>, JoinError>> {
                    auto job = rt->spawn_blocking([node, admins] { return serve_blob_transfers(node, admins); });
                    co_return co_await std::move(job);
                  })
                    .value();
  ASSERT_TRUE(served.ok() && served->ok());
  const ServeHandle handle = std::move(*served).value();

  set_blob_transfer_service(*holder->node, nullptr);
  const NodeId peer = holder->id();
  const ByteArray<32> hash = testing::filled_hash(5);
  auto fetch = spawn(*rt, [node, peer, hash]() -> asio::awaitable<Result<Bytes, BlobError>> {
    auto fetching = blob_transfer_control(node, peer, hash);
    co_return co_await std::move(fetching);
  });
  auto engine = installed_blob_engine(*node);
  ASSERT_TRUE(eventually([&] { return engine->awaited().size() == 1; }));
  const uint64_t id = engine->awaited().list().front().stream_id;

  auto call = [&](LiveNode& from, TransferRpcRequest request) {
    auto caller = from.node;
    const NodeId target = node->node_id();
    auto r = rt->block_on([caller, target, request]() -> asio::awaitable<Result<BlobTransfersResponse, TransferClientError>> {
      auto calling = blob_transfers_call(caller, target, request, std::chrono::seconds(10));
      co_return co_await std::move(calling);
    });
    EXPECT_TRUE(r.ok());
    if (!r->ok()) return "client: " + r->error().message();
    return r->value().debug();
  };
  using K = TransferRpcRequest::Kind;
  auto status = engine->awaited().get(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->holder, peer);
  EXPECT_EQ(status->expected_hash, hash);
  EXPECT_EQ(call(admin, {}), "Transfers([" + status->debug() + "])");
  EXPECT_EQ(call(admin, {K::Get, id}), "Transfer(Some(" + status->debug() + "))");
  EXPECT_EQ(call(admin, {K::Get, id + 7}), "Transfer(None)");
  EXPECT_EQ(call(stranger, {K::Cancel, id}), "Error(Unauthorized)");
  EXPECT_EQ(engine->awaited().size(), 1u);
  EXPECT_EQ(call(admin, {K::Cancel, id}), "Cancelled { existed: true }");
  auto ended = fetch.blocking_join();
  ASSERT_TRUE(ended.ok() && !ended->ok());
  EXPECT_TRUE(ended->error().is(BlobError::Kind::Cancelled));
  EXPECT_EQ(call(admin, {}), "Transfers([])");
  set_blob_transfer_service(*node, nullptr);
  EXPECT_EQ(call(admin, {}), "Error(EngineNotInstalled)");
}

// Two requesters fetch from one holder at once; each gets its own content.
TEST_F(BlobTransferLive, TwoRequestersOnOneHolder) {
  LiveNode& second = add_node(nullptr, false);
  connect(second, *holder);
  serve_blob_transfer(second.node, std::make_shared<ZoriBlobStore>("second", Hulvo{}));
  const Bytes a = patterned_bytes(kChunkSize + 100, 21);
  const Bytes b = patterned_bytes(3 * 8000 + 1, 22);
  const BlobRef ref_a = stored(a);
  const BlobRef ref_b = stored(b);
  const NodeId peer = holder->id();
  auto start = [&](std::shared_ptr<ZoriNode> node, BlobRef ref) {
    return spawn(*rt, [node, peer, ref]() -> asio::awaitable<Result<Bytes, BlobError>> {
      auto fetching = fetch_blob_bytes(node, peer, ref);
      co_return co_await std::move(fetching);
    });
  };
  auto first_fetch = start(requester->node, ref_a);
  auto second_fetch = start(second.node, ref_b);
  auto got_a = first_fetch.blocking_join();
  auto got_b = second_fetch.blocking_join();
  ASSERT_TRUE(got_a.ok() && got_a->ok());
  ASSERT_TRUE(got_b.ok() && got_b->ok());
  EXPECT_TRUE(got_a->value() == a);
  EXPECT_TRUE(got_b->value() == b);
  EXPECT_EQ(installed_blob_engine(*holder->node)->holder_slots().dropped(), 0u);
}

// 200 requests from one peer in one packet: never more than 16 served at
// once, the rest wait and are all answered, none dropped; a malformed event
// among them is counted and skipped.
TEST_F(BlobTransferLive, OnePeersRequestsAreServedSixteenAtMost) {
  std::vector<Bytes> requests;
  for (int i = 0; i < 200; ++i) requests.push_back(BlobTransferRequest{testing::filled_hash(static_cast<uint8_t>(i))}.encode());
  requests.push_back(Bytes{1});
  const StreamId stream = (uint64_t{1} << 61) | 0xABCDEF;
  ASSERT_TRUE(forge(*rt, *requester, holder->id(), stream, 0, requests, subprotocol::kBlobTransfer).ok());
  auto engine = installed_blob_engine(*holder->node);
  // No transfer of the requester awaits these answers, so it drops them
  // unacknowledged, and the holder would resend them for 20 s before giving
  // them up, its congestion window shut meanwhile: the forger acknowledges
  // them itself.
  const auto ack = StreamWindowFrame{stream, uint64_t{1} << 40, uint64_t{1} << 20}.encode();
  ASSERT_TRUE(eventually([&] {
    (void)forge(*rt, *requester, holder->id(), kNoStream, 0, {Bytes(ack.begin(), ack.end())},
                kStreamWindowSubprotocol);
    return engine->replies_sent() == 200;
  }));
  EXPECT_EQ(engine->holder_slots().peak_per_requester(), 16u);
  EXPECT_EQ(engine->holder_slots().dropped(), 0u);
  EXPECT_EQ(engine->bad_requests(), 1u);
  EXPECT_EQ(engine->holder_slots().running(), 0u);
}

// A holder that lies: each reply ends the fetch with its exact outcome,
// removes the entry and closes the requester's side of the stream.
TEST_F(BlobTransferLive, ALyingHolderEndsTheFetchWithTheExactFailure) {
  const Bytes good = {'a', 'b', 'c'};
  const ByteArray<32> hash = blake3(good);
  const Bytes over_cap = TransferHeader::start(kTransferMaxLen + 1).encode();
  struct Row {
    const char* what;
    std::vector<Bytes> script;
    bool reset;
    std::string message;
  };
  const Row rows[] = {
      {"wrong bytes", {TransferHeader::start(3).encode(), Bytes{'x', 'y', 'z'}}, false,
       BlobError::hash_mismatch(hash, blake3(Bytes{'x', 'y', 'z'})).message()},
      {"more than total_len", {TransferHeader::start(2).encode(), good}, false,
       "blob backend error: transfer: holder sent more than total_len"},
      {"header over the cap", {over_cap}, false, "blob backend error: transfer: total_len 16777217 exceeds cap"},
      {"index 2", {Bytes{2}}, false, "blob backend error: transfer: bad header: "},
      {"slices first", {good, TransferHeader::start(3).encode()}, false, "blob backend error: transfer: bad header: "},
      {"a reset", {TransferHeader::start(3).encode()}, true,
       "blob backend error: transfer: holder reset stream (retransmit exhausted)"},
  };
  auto engine = installed_blob_engine(*requester->node);
  auto session = requester->node->sessions().session_of(holder->id());
  ASSERT_TRUE(session);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    set_blob_transfer_service(*holder->node, std::make_shared<ScriptedHolder>(holder->node, *rt, r.script, r.reset));
    auto node = requester->node;
    const NodeId peer = holder->id();
    auto got = rt->block_on([node, peer, hash]() -> asio::awaitable<Result<Bytes, BlobError>> {
      auto fetching = blob_transfer_control(node, peer, hash);
      co_return co_await std::move(fetching);
    });
    ASSERT_TRUE(got.ok());
    ASSERT_FALSE(got->ok());
    // The decoder's own text follows "bad header: ".
    EXPECT_EQ(got->error().message().substr(0, r.message.size()), r.message);
    EXPECT_EQ(engine->awaited().size(), 0u);
    // The stream is closed by the fetch's own task after the error returns.
    EXPECT_TRUE(eventually([&] {
      size_t transfer_streams = 0;
      session->streams().for_each([&](StreamId id, const StreamState&) {
        if (is_transfer_stream(id)) ++transfer_streams;
      });
      return transfer_streams == 0u;
    }));
  }
}

// Failed fetches, from a holder without the blob and from one that lies,
// leave neither node behind once both are shut down and their runtime is
// gone: a program that fetches and fails again and again does not grow.
TEST_F(BlobTransferLive, FailedFetchesLeaveNoNodeBehind) {
  const ByteArray<32> hash = blake3(Bytes{'a', 'b', 'c'});
  auto fetch_fails = [&] {
    auto node = requester->node;
    const NodeId peer = holder->id();
    auto got = rt->block_on([node, peer, hash]() -> asio::awaitable<Result<Bytes, BlobError>> {
      auto fetching = blob_transfer_control(node, peer, hash);
      co_return co_await std::move(fetching);
    });
    return got.ok() && !got->ok();
  };
  EXPECT_TRUE(fetch_fails());
  set_blob_transfer_service(*holder->node,
                            std::make_shared<ScriptedHolder>(holder->node, *rt,
                                                             std::vector<Bytes>{TransferHeader::start(3).encode(),
                                                                                Bytes{'x', 'y', 'z'}},
                                                             false));
  EXPECT_TRUE(fetch_fails());

  const std::weak_ptr<ZoriNode> requester_node = requester->node;
  const std::weak_ptr<ZoriNode> holder_node = holder->node;
  for (auto& n : nodes) inbound_test::stop_live_node(*rt, *n);
  requester = holder = nullptr;
  nodes.clear();
  holder_store.reset();
  rt.reset();
  EXPECT_TRUE(requester_node.expired());
  EXPECT_TRUE(holder_node.expired());
}

// Nodes whose time the test drives: the deadlines a transfer waits on.
struct BlobTransferOnManualClock : LiveMeshTest {
  ManualClock clock;

  LiveNode& add_clocked_node() {
    NodeEnvironment env;
    env.clock = &clock;
    nodes.push_back(inbound_test::start_live_node(*rt, 0x5A, nullptr, std::move(env), false));
    return *nodes.back();
  }
  // A holder on the test's clock and a requester on its own, connected,
  // serving each other, the holder's store holding `payload`; the
  // requester's socket takes more than a window.
  struct Served {
    LiveNode* holder;
    LiveNode* requester;
    BlobRef ref;
  };
  Served holder_serving(const Bytes& payload) {
    LiveNode& holder = add_clocked_node();
    LiveNode& requester = add_node([](ZoriNodeConfig& c) { c.recv_buffer_size = 4u << 20; }, false);
    connect(requester, holder);
    auto store = std::make_shared<ZoriBlobStore>("holder", Hulvo{});
    serve_blob_transfer(holder.node, store);
    serve_blob_transfer(requester.node, std::make_shared<ZoriBlobStore>("requester", Hulvo{}));
    const BlobRef ref = ref_for(payload);
    auto stored = rt->block_on([store, ref, payload]() -> asio::awaitable<Status<BlobError>> {
      auto storing = store->store(ref, payload);
      co_return co_await std::move(storing);
    });
    EXPECT_TRUE(stored.ok() && stored->ok());
    return {&holder, &requester, ref};
  }
  // The whole blob of `s`, fetched by its requester from its holder.
  auto start_fetch(const Served& s) {
    auto node = s.requester->node;
    const NodeId peer = s.holder->id();
    const BlobRef ref = s.ref;
    return spawn(*rt, [node, peer, ref]() -> asio::awaitable<Result<Bytes, BlobError>> {
      auto fetching = fetch_blob_bytes(node, peer, ref);
      co_return co_await std::move(fetching);
    });
  }
  size_t transfer_streams(PeerSession& session) const {
    size_t n = 0;
    session.streams().for_each([&](StreamId id, const StreamState&) {
      if (is_transfer_stream(id)) ++n;
    });
    return n;
  }
};

// A holder that never answers, or stops part-way, leaves the fetch to its
// 30 s deadline on the requester's clock: it then ends with the timeout's
// text, nothing stays awaited and the requester's stream is closed.
TEST_F(BlobTransferOnManualClock, ASilentHolderEndsTheFetchAtTheDeadline) {
  LiveNode& requester = add_clocked_node();
  LiveNode& holder = add_node(nullptr, false);
  connect(requester, holder);
  serve_blob_transfer(requester.node, std::make_shared<ZoriBlobStore>("requester", Hulvo{}));
  const Bytes abc = {'a', 'b', 'c'};
  const ByteArray<32> hash = blake3(abc);
  struct Row {
    const char* what;
    std::shared_ptr<BlobTransferService> holder_engine;
    uint64_t bytes_before_silence;
  };
  const Row rows[] = {
      {"no engine on the holder", nullptr, 0},
      {"fewer bytes, then silence",
       std::make_shared<ScriptedHolder>(holder.node, *rt,
                                        std::vector<Bytes>{TransferHeader::start(3).encode(), Bytes{'a', 'b'}}, false),
       2},
  };
  auto engine = installed_blob_engine(*requester.node);
  auto session = requester.node->sessions().session_of(holder.id());
  ASSERT_TRUE(session);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    set_blob_transfer_service(*holder.node, r.holder_engine);
    const size_t sleepers = testing::settled_sleepers(clock);
    auto node = requester.node;
    const NodeId peer = holder.id();
    auto fetch = spawn(*rt, [node, peer, hash]() -> asio::awaitable<Result<Bytes, BlobError>> {
      auto fetching = blob_transfer_control(node, peer, hash);
      co_return co_await std::move(fetching);
    });
    // Both the deadline and the request's first resend sleep: advancing
    // before the deadline sleeps would move the deadline itself.
    ASSERT_TRUE(clock.wait_for_sleepers(sleepers + 2, std::chrono::seconds(10)));
    ASSERT_TRUE(eventually([&] {
      auto listed = engine->awaited().list();
      return listed.size() == 1 && listed.front().bytes_received == r.bytes_before_silence;
    }));
    clock.advance(kTransferDeadline - std::chrono::seconds(1));
    EXPECT_EQ(engine->awaited().size(), 1u);
    clock.advance(std::chrono::seconds(1));
    auto ended = fetch.blocking_join();
    ASSERT_TRUE(ended.ok() && !ended->ok());
    EXPECT_TRUE(ended->error().is(BlobError::Kind::NotFound));
    EXPECT_EQ(ended->error().text(), "blob transfer: timed out fetching mesh://" + hash_hex(hash));
    EXPECT_EQ(engine->awaited().size(), 0u);
    // The stream is closed by the fetch's own task after the error returns.
    EXPECT_TRUE(eventually([&] { return transfer_streams(*session) == 0u; }));
  }
}

// The requester's session is replaced while the holder waits for the
// acknowledgements of a reply: the drain ends without touching the new
// session, even where that session has a stream of the same id.
TEST_F(BlobTransferOnManualClock, ASessionReplacedDuringTheDrainKeepsItsStreams) {
  LiveNode& holder = add_clocked_node();
  LiveNode& requester = add_node(nullptr, false);
  connect(requester, holder);
  auto store = std::make_shared<ZoriBlobStore>("holder", Hulvo{});
  serve_blob_transfer(holder.node, store);
  const Bytes payload = patterned_bytes(8001, 6);
  const BlobRef ref = ref_for(payload);
  auto stored = rt->block_on([store, ref, payload]() -> asio::awaitable<Status<BlobError>> {
    auto storing = store->store(ref, payload);
    co_return co_await std::move(storing);
  });
  ASSERT_TRUE(stored.ok() && stored->ok());

  // The requester acknowledges nothing while its grants to the holder are
  // cut, so the holder's drain keeps polling on the holder's clock.
  requester.node->egress()->partitioned->insert(holder.addr(), Unit{});
  const StreamId stream = kTransferStreamBit | 0x77;
  const Bytes request = BlobTransferRequest{ref.get<SmallBlobRef>()->hash}.encode();
  ASSERT_TRUE(forge(*rt, requester, holder.id(), stream, 0, {request}, subprotocol::kBlobTransfer).ok());
  auto engine = installed_blob_engine(*holder.node);
  ASSERT_TRUE(eventually([&] { return engine->replies_sent() == 1; }));
  EXPECT_EQ(engine->drains_running(), 1u);
  auto old_session = holder.node->sessions().session_of(requester.id());
  ASSERT_TRUE(old_session && old_session->streams().get(stream));

  requester.node->egress()->partitioned->remove(holder.addr());
  connect(requester, holder);
  auto new_session = holder.node->sessions().session_of(requester.id());
  ASSERT_TRUE(new_session);
  ASSERT_NE(new_session->session_id(), old_session->session_id());
  new_session->streams().open_stream(stream, 1, 1, kBlobReplyStreamWindow);

  clock.advance(kReplyDrainPoll);
  ASSERT_TRUE(eventually([&] { return engine->drains_running() == 0; }));
  EXPECT_TRUE(new_session->streams().get(stream));
}

// A requester that gives a transfer up resets its stream: the holder stops
// and closes its side at once, on a clock that moved far less than the
// drain's budget, instead of waiting for acknowledgements that never come.
TEST_F(BlobTransferOnManualClock, ARequestersResetEndsTheHoldersReply) {
  LiveNode& holder = add_clocked_node();
  LiveNode& requester = add_node(nullptr, false);
  connect(requester, holder);
  auto store = std::make_shared<ZoriBlobStore>("holder", Hulvo{});
  serve_blob_transfer(holder.node, store);
  const Bytes payload = patterned_bytes(40'000, 7);
  const BlobRef ref = ref_for(payload);
  auto stored = rt->block_on([store, ref, payload]() -> asio::awaitable<Status<BlobError>> {
    auto storing = store->store(ref, payload);
    co_return co_await std::move(storing);
  });
  ASSERT_TRUE(stored.ok() && stored->ok());
  // The requester awaits nothing: the reply's packets are dropped before its
  // receive gate and never acknowledged.
  const StreamId stream = kTransferStreamBit | 0x79;
  const Bytes request = BlobTransferRequest{ref.get<SmallBlobRef>()->hash}.encode();
  ASSERT_TRUE(forge(*rt, requester, holder.id(), stream, 0, {request}, subprotocol::kBlobTransfer).ok());
  auto engine = installed_blob_engine(*holder.node);
  ASSERT_TRUE(eventually([&] { return engine->replies_sent() == 1; }));
  EXPECT_EQ(engine->drains_running(), 1u);

  auto node = requester.node;
  const NodeId to = holder.id();
  auto reset = rt->block_on([node, to, stream]() -> asio::awaitable<void> {
    const auto frame = StreamResetFrame{stream}.encode();
    auto resetting = send_subprotocol_frame(*node->control_egress(), to, 0x0B02, Bytes(frame.begin(), frame.end()));
    (void)co_await std::move(resetting);
  });
  ASSERT_TRUE(reset.ok());
  ASSERT_TRUE(eventually([&] { return engine->replies_cancelled() == 1; }));
  const Instant start = clock.now();
  for (int step = 0; step < 20 && engine->drains_running() != 0; ++step) {
    clock.advance(std::chrono::milliseconds(64));
    (void)eventually([&] { return engine->drains_running() == 0; }, std::chrono::seconds(2));
  }
  EXPECT_EQ(engine->drains_running(), 0u);
  EXPECT_LT(clock.now() - start, kReplyDrainBudget);
  auto session = holder.node->sessions().session_of(requester.id());
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->streams().get(stream));
}

// Drops the first blob transfer request a node sends.
class DropFirstRequest final : public SendFaults {
 public:
  Action decide(const SocketAddr&, ByteSpan datagram) override {
    auto h = PacketHeader::parse(datagram);
    if (!h || h->subprotocol_id != subprotocol::kBlobTransfer) return {};
    return requests.fetch_add(1) == 0 ? Action{Action::Kind::Drop, {}} : Action{};
  }
  std::atomic<int> requests{0};
};

// A request lost on the way is sent again (50 ms on the requester's clock)
// until the holder has it: the fetch completes instead of ending at its
// 30 s deadline.
TEST_F(BlobTransferOnManualClock, ALostRequestIsSentAgain) {
  LiveNode& requester = add_clocked_node();
  LiveNode& holder = add_node(nullptr, false);
  connect(requester, holder);
  serve_blob_transfer(requester.node, std::make_shared<ZoriBlobStore>("requester", Hulvo{}));
  auto store = std::make_shared<ZoriBlobStore>("holder", Hulvo{});
  serve_blob_transfer(holder.node, store);
  const Bytes payload = patterned_bytes(20000, 8);
  const BlobRef ref = ref_for(payload);
  auto stored = rt->block_on([store, ref, payload]() -> asio::awaitable<Status<BlobError>> {
    auto storing = store->store(ref, payload);
    co_return co_await std::move(storing);
  });
  ASSERT_TRUE(stored.ok() && stored->ok());

  auto faults = std::make_shared<DropFirstRequest>();
  requester.node->egress()->transport.set_faults(faults);
  const size_t sleepers = testing::settled_sleepers(clock);
  auto node = requester.node;
  const NodeId peer = holder.id();
  const ByteArray<32> hash = blake3(payload);
  auto fetch = spawn(*rt, [node, peer, hash]() -> asio::awaitable<Result<Bytes, BlobError>> {
    auto fetching = blob_transfer_control(node, peer, hash);
    co_return co_await std::move(fetching);
  });
  // The fetch waits on its deadline and its first resend, the request lost:
  // advancing before the resend sleeps would leave it behind the steps.
  ASSERT_TRUE(clock.wait_for_sleepers(sleepers + 2, std::chrono::seconds(10)));
  EXPECT_EQ(faults->requests.load(), 1);
  const Instant start = clock.now();
  for (int step = 0; step < 20 && faults->requests.load() < 2; ++step) {
    clock.advance(std::chrono::milliseconds(25));
    (void)eventually([&] { return faults->requests.load() >= 2 || clock.sleepers() >= sleepers + 2; },
                     std::chrono::seconds(2));
  }
  EXPECT_EQ(faults->requests.load(), 2);
  EXPECT_LT(clock.now() - start, std::chrono::seconds(1));
  auto got = fetch.blocking_join();
  ASSERT_TRUE(got.ok() && got->ok()) << (got.ok() ? got->error().message() : "join failed");
  EXPECT_TRUE(got->value() == payload);
}

// The holder's sends wait for the requester's grants, not for time: with the
// holder's clock standing still, a reply of eight windows arrives whole (a
// send that slept its backoff on that clock never woke). The requester's
// socket takes more than a window, so no packet is lost: nothing could be
// resent on a clock that stands still.
TEST_F(BlobTransferOnManualClock, TheHolderSendsOnEachGrantWhileItsClockStandsStill) {
  const Bytes payload = patterned_bytes(8 * 256000, 9);
  const Served served = holder_serving(payload);
  ASSERT_FALSE(HasFailure());
  const Instant start = clock.now();
  auto got = start_fetch(served).blocking_join();
  ASSERT_TRUE(got.ok() && got->ok()) << (got.ok() ? got->error().message() : "join failed");
  EXPECT_TRUE(got->value() == payload);
  EXPECT_EQ(clock.now(), start);
}

// Drops the first reply packet of a transfer stream with sequence `seq`;
// counts every one it sees.
class DropOneReplyPacket final : public SendFaults {
 public:
  explicit DropOneReplyPacket(uint64_t seq) : seq_(seq) {}
  Action decide(const SocketAddr&, ByteSpan datagram) override {
    auto h = PacketHeader::parse(datagram);
    if (!h || h->subprotocol_id != 0 || !is_transfer_stream(h->stream_id) || h->stream_seq != seq_) return {};
    return seen.fetch_add(1) == 0 ? Action{Action::Kind::Drop, {}} : Action{};
  }
  std::atomic<int> seen{0};

 private:
  uint64_t seq_;
};

// A packet lost at the start of a reply window costs one resend: the
// requester holds what arrives behind the gap, up to the window the holder
// may have in flight, and its gap report brings the lost packet again. A
// hold of a quarter of that window dropped the rest, which nothing reports
// missing, so the reply waited for the holder's timers: on a holder clock
// that stands still, it never came.
TEST_F(BlobTransferOnManualClock, APacketLostEarlyInAWindowCostsOneResend) {
  const Bytes payload = patterned_bytes(2 * 256000, 10);
  const Served served = holder_serving(payload);
  ASSERT_FALSE(HasFailure());
  ZoriNode& holder = *served.holder->node;
  auto faults = std::make_shared<DropOneReplyPacket>(2);
  holder.egress()->transport.set_faults(faults);
  const StreamControlStats& stats = *holder.egress()->stream_control->stats;
  const uint64_t resent_before = stats.retransmitted_packets.load();
  auto fetch = start_fetch(served);
  // The bound only ends a failing run: the clock never moves.
  if (!eventually([&] { return fetch.is_finished(); }, std::chrono::seconds(20))) {
    fetch.abort();
    FAIL() << "the reply stalled behind the lost packet";
  }
  auto got = fetch.blocking_join();
  ASSERT_TRUE(got.ok() && got->ok()) << (got.ok() ? got->error().message() : "join failed");
  EXPECT_TRUE(got->value() == payload);
  EXPECT_EQ(faults->seen.load(), 2);  // lost once, sent again once
  EXPECT_EQ(stats.retransmitted_packets.load() - resent_before, 1u);
}

// Sixteen chunk fetches at once on one session, each reply a window of
// 256,000 bytes in flight: every chunk arrives whole. The timeout resends of
// sixteen expired windows once went out as one burst the requester's socket
// could not take, and the same packets were lost until their retries ran
// out ("holder reset stream (retransmit exhausted)", in 3 of 7 runs).
TEST_F(BlobTransferLive, SixteenFetchesOnOneSessionAllArrive) {
  const Bytes payload = patterned_bytes(16 * kChunkSize, 21);
  const BlobRef ref = stored(payload);
  const auto* m = ref.get<ManifestBlobRef>();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->chunks.size(), 16u);
  auto node = requester->node;
  const NodeId peer = holder->id();
  std::vector<JoinHandle<Result<Bytes, BlobError>>> fetches;
  for (const ChunkRef& c : m->chunks) {
    const ByteArray<32> hash = c.hash;
    fetches.push_back(spawn(*rt, [node, peer, hash]() -> asio::awaitable<Result<Bytes, BlobError>> {
      auto fetching = blob_transfer_control(node, peer, hash);
      co_return co_await std::move(fetching);
    }));
  }
  for (size_t i = 0; i < fetches.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = fetches[i].blocking_join();
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->ok()) << got->error().message();
    EXPECT_TRUE(std::equal(got->value().begin(), got->value().end(), payload.begin() + i * kChunkSize,
                           payload.begin() + (i + 1) * kChunkSize));
  }
  EXPECT_EQ(installed_blob_engine(*requester->node)->awaited().size(), 0u);
}

// Many small fetches, sixteen at once, as a directory fetch makes them: the
// receive loop sends a batch's grants after routing the whole batch, and a
// fetch that closed its stream at its last packet acknowledged nothing, so
// the holder resent those packets until it gave up (20 s at the least).
// Every reply is acknowledged now: the holder's streams close well before.
TEST_F(BlobTransferLive, ManySmallFetchesAtOnceAreAllAcknowledged) {
  constexpr size_t kBlobs = 96;
  std::vector<Bytes> payloads;
  std::vector<ByteArray<32>> hashes;
  for (size_t i = 0; i < kBlobs; ++i) {
    payloads.push_back(patterned_bytes(3 * 8000 + 17 * i, static_cast<uint8_t>(i)));
    hashes.push_back(ref_for(payloads.back()).get<SmallBlobRef>()->hash);
    (void)stored(payloads.back());
  }
  const size_t base_streams = holder_streams();
  auto node = requester->node;
  const NodeId peer = holder->id();
  for (size_t first = 0; first < kBlobs; first += 16) {
    std::vector<JoinHandle<Result<Bytes, BlobError>>> fetches;
    for (size_t i = first; i < first + 16; ++i) {
      const ByteArray<32> hash = hashes[i];
      fetches.push_back(spawn(*rt, [node, peer, hash]() -> asio::awaitable<Result<Bytes, BlobError>> {
        auto fetching = blob_transfer_control(node, peer, hash);
        co_return co_await std::move(fetching);
      }));
    }
    for (size_t i = 0; i < fetches.size(); ++i) {
      auto got = fetches[i].blocking_join();
      ASSERT_TRUE(got.ok());
      ASSERT_TRUE(got->ok()) << got->error().message();
      EXPECT_TRUE(got->value() == payloads[first + i]);
    }
  }
  // Under the give-up time, so only acknowledgements can close them.
  EXPECT_TRUE(eventually([&] { return holder_streams() == base_streams; }, std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([&] { return installed_blob_engine(*holder->node)->drains_running() == 0; },
                         std::chrono::seconds(10)));
}

}  // namespace
}  // namespace zev
