// A tool provider for the live typegen tests: a node built with the SDK that
// registers tools, announces them, and answers "tool.metadata.fetch" with
// their full descriptors.
//
//   zev_tool_provider --psk HEX [--tools FILE] [--bind ADDR] [--strip-schemas]
//                     [--no-metadata] [--peer ADDR KEY_HEX NODE_ID]
//                     [--reply SERVICE HEX]...
//
// FILE holds a JSON array of descriptor objects. Each tool's description,
// tags, streaming flag and pricing terms also go out as announcement
// metadata. --strip-schemas announces the tools without their schemas (the
// metadata service still has them); --no-metadata serves no metadata;
// --peer opens a session to another node first; --reply serves SERVICE with
// the fixed reply body HEX and prints "request <service> <body hex>" for
// every request it answers. It prints "ready <node id> <address> <noise key
// hex>" and serves until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/announce/tool_descriptor_json.h"
#include "core/capabilities/capability_set.h"
#include "core/rpc/serve_rpc.h"
#include "core/zori/node.h"
#include "platform/hex.h"
#include "platform/runtime.h"
#include "sdk/tool_metadata.h"
#include "sdk/zori.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace zev;

// Target of --peer as typed on the command line. Only the id is converted while parsing; address
// and key stay text until run() decodes them just before connecting, so a malformed one is
// reported after the node has started and announced.
struct Peer {
  std::string addr;
  std::string key_hex;
  NodeId id = 0;
};

// Filled by parse() and only read by run(). An empty tools_file means no tools, and an absent peer
// means no outgoing session.
struct Options {
  std::string psk_hex;
  std::string tools_file;
  // Port 0 lets the system pick a free port, so callers learn the real one from the address on the
  // ready line.
  std::string bind = "127.0.0.1:0";
  bool strip_schemas = false;
  bool metadata = true;
  std::optional<Peer> peer;
  std::vector<std::pair<std::string, std::string>> replies;  // service, body hex
};

// Returns 2 so that a caller can report and leave in one statement. run() uses it for failed
// starts as well, so exit status 2 does not by itself mean a bad command line.
int usage(const std::string& why) {
  std::fprintf(stderr, "zev_tool_provider: %s\n", why.c_str());
  return 2;
}

// Walks the arguments once, with each option moving i past the values it takes. Nothing is
// returned on failure, and why then holds the reason. A repeated single-value option keeps its
// last value, while --reply accumulates.
std::optional<Options> parse(int argc, char** argv, std::string& why) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Consumes the next argument by advancing i; when the flag is the last argument it gives
    // nothing and leaves i alone.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (flag == "--strip-schemas") {
      o.strip_schemas = true;
    } else if (flag == "--no-metadata") {
      o.metadata = false;
    } else if (flag == "--reply" && i + 2 < argc) {
      // The range test sits in the branch condition: with argc 5 and the flag at i = 2, the body
      // is argv[4], the last valid argument.
      o.replies.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (flag == "--peer" && i + 3 < argc) {
      o.peer = Peer{argv[i + 1], argv[i + 2], std::stoull(argv[i + 3])};
      i += 3;
    } else if (flag == "--psk" || flag == "--tools" || flag == "--bind") {
      auto v = value();
      if (!v) {
        why = flag + " needs a value";
        return std::nullopt;
      }
      (flag == "--psk" ? o.psk_hex : flag == "--tools" ? o.tools_file : o.bind) = *v;
    } else {
      // A --reply or --peer with too few values also ends here, because its branch condition fails
      // on the count.
      why = "unknown option " + flag;
      return std::nullopt;
    }
  }
  if (o.psk_hex.empty()) {
    why = "--psk is required";
    return std::nullopt;
  }
  return o;
}

// An empty path is a valid request for no tools, so it gives an empty list, while nothing returned
// means failure with why set. One bad descriptor rejects the whole file.
std::optional<std::vector<ToolDescriptor>> read_tools(const std::string& path, std::string& why) {
  if (path.empty()) return std::vector<ToolDescriptor>{};
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = read_strict_json(text.str());
  if (!doc.ok() || doc->kind != JsonValue::Kind::Array) {
    why = "tools file is not a JSON array";
    return std::nullopt;
  }
  std::vector<ToolDescriptor> tools;
  for (const JsonValue& item : doc->items) {
    auto d = tool_descriptor_from_json(item);
    if (!d.ok()) {
      why = "bad descriptor: " + d.error().message();
      return std::nullopt;
    }
    tools.push_back(std::move(d).value());
  }
  return tools;
}

// The announcement metadata the registry does not carry.
CapabilitySet extra_metadata(const std::vector<ToolDescriptor>& tools) {
  CapabilitySet set;
  for (const ToolDescriptor& t : tools) {
    // For a tool_id of echo the description key becomes tool::echo::description, so entries of
    // different tools share one flat map without clashing.
    const std::string prefix = "tool::" + t.tool_id + "::";
    if (t.description) set.metadata[prefix + "description"] = *t.description;
    if (t.pricing_terms) set.metadata[prefix + "pricing_terms"] = *t.pricing_terms;
    // Written only for streaming tools; for the others the key is absent rather than set to 0.
    if (t.streaming) set.metadata[prefix + "streaming"] = "1";
    if (!t.tags.empty()) {
      std::string joined;
      for (const std::string& tag : t.tags) {
        // The comma goes in before a later tag, so tags a and b give "a,b" with no trailing
        // separator.
        if (!joined.empty()) joined += ',';
        joined += tag;
      }
      set.metadata[prefix + "tags"] = joined;
    }
  }
  return set;
}

// The handler owns its list of descriptors, so it answers with full schemas whatever run() strips
// from the announced ones. A coroutine lambda reaches its captures through the closure object, so
// the handler must outlive the calls it is running.
std::shared_ptr<RpcHandler> metadata_handler(std::vector<ToolDescriptor> tools) {
  return std::make_shared<FunctionRpcHandler>(
      [tools = std::move(tools)](RpcRequest req, RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
        const std::string_view body(reinterpret_cast<const char*>(req.body.span().data()), req.body.size());
        auto name = decode_tool_metadata_request(body);
        // A body that does not decode is answered with an error status, whereas a well-formed
        // request for an unknown tool gets an ordinary NotFound response.
        if (!name.ok()) co_return err(RpcHandlerError::status(0x8002, name.error().message()));
        // Starts as NotFound and is replaced on a match. The loop does not stop early, so with
        // duplicate ids the last descriptor wins.
        ToolMetadataResponse answer{ToolMetadataResponse::NotFound{name.value()}};
        for (const ToolDescriptor& t : tools) {
          if (t.tool_id == name.value()) answer = {ToolMetadataResponse::Found{t}};
        }
        RpcResponse r;
        const std::string encoded = answer.encode();
        r.body = SharedBytes::copy_of(as_bytes(encoded));
        co_return r;
      });
}

// Answers every request with `body` and reports what it was asked.
std::shared_ptr<RpcHandler> fixed_reply_handler(std::string service, Bytes body) {
  return std::make_shared<FunctionRpcHandler>(
      [service = std::move(service), body = std::move(body)](RpcRequest req,
                                                              RpcCallContext) -> asio::awaitable<RpcHandlerResult> {
        std::printf("request %s %s\n", service.c_str(), hex_encode(req.body.span()).c_str());
        // Standard output is fully buffered when it is a pipe, so without the flush a waiting test
        // would not see the request line in time.
        std::fflush(stdout);
        RpcResponse r;
        // Copied rather than moved, because the captured body has to serve later requests too.
        r.body = SharedBytes::copy_of(body);
        co_return r;
      });
}

// Starts the node, registers the services, fills the tool registry, announces, connects to the
// peer and only then prints the ready line, so whoever reads that line can rely on all of it being
// done.
int run(const Options& o) {
  std::string why;
  std::optional<std::vector<ToolDescriptor>> tools = read_tools(o.tools_file, why);
  if (!tools) return usage(why);
  auto created = Runtime::create();
  if (!created.ok()) return usage("runtime: " + created.error());
  std::unique_ptr<Runtime> rt = std::move(created).value();
  auto psk_bytes = hex_decode_array<32>(o.psk_hex);
  if (!psk_bytes.ok()) return usage("bad --psk");
  auto builder = Zori::builder(o.bind, SecretBytes<32>(std::span<const uint8_t, 32>(*psk_bytes)));
  if (!builder.ok()) return usage(builder.error().message());
  auto built = rt->block_on(Zori::build(std::move(builder).value()));
  // Two layers of result: the outer one says whether the task finished, the inner one whether the
  // build succeeded. The outer must be tested first, since the inner exists only when it is ok.
  if (!built.ok() || !built->ok()) return usage("build failed");
  Zori zori = std::move(*built).value();
  std::shared_ptr<ZoriNode> node = zori.node();
  auto started = rt->block_on([node]() -> asio::awaitable<Status<AdapterError>> { co_return ZoriNode::start_task(node); });
  if (!started.ok() || !started->ok()) return usage("start failed");

  std::optional<ServeHandle> serving;
  if (o.metadata) {
    // Passes a copy of the list, which is still needed below for the registry and the
    // announcement.
    auto handler = metadata_handler(*tools);
    auto registered = rt->block_on([&rt, node, handler]() -> asio::awaitable<Result<Result<ServeHandle, ServeError>, JoinError>> {
                          // serve_rpc runs on the blocking pool while this coroutine waits for the
                          // job. The value() call after block_on removes that call's own layer,
                          // leaving the job's result around the registration's.
                          auto job = rt->spawn_blocking(
                              [node, handler] { return serve_rpc(node, std::string(kToolMetadataService), handler); });
                          co_return co_await std::move(job);
                        })
                          .value();
    if (!registered.ok() || !registered->ok()) return usage("metadata service registration failed");
    serving.emplace(std::move(*registered).value());
  }
  // Holds the handles of the --reply services until the input loop ends.
  std::vector<ServeHandle> fixed;
  for (const auto& [service, body_hex] : o.replies) {
    auto body = hex_decode(body_hex);
    if (!body.ok()) return usage("bad --reply body");
    auto handler = fixed_reply_handler(service, std::move(body).value());
    auto registered = rt->block_on([&rt, node, handler, name = service]() -> asio::awaitable<Result<Result<ServeHandle, ServeError>, JoinError>> {
                          auto job = rt->spawn_blocking([node, handler, name] { return serve_rpc(node, name, handler); });
                          co_return co_await std::move(job);
                        })
                          .value();
    if (!registered.ok() || !registered->ok()) return usage("service registration failed: " + service);
    fixed.push_back(std::move(*registered).value());
  }
  // Each t is a copy, so resetting its schemas leaves the original list whole for
  // extra_metadata().
  for (ToolDescriptor t : *tools) {
    if (o.strip_schemas) {
      t.input_schema.reset();
      t.output_schema.reset();
    }
    node->tool_registry().insert(std::move(t));
  }
  auto announced = rt->block_on([&zori, set = extra_metadata(*tools)]() mutable { return zori.announce(std::move(set)); });
  if (!announced.ok() || !announced->ok()) return usage("announce failed");
  if (o.peer) {
    auto addr = SocketAddr::parse(o.peer->addr);
    auto key = hex_decode_array<32>(o.peer->key_hex);
    if (!addr || !key.ok()) return usage("bad --peer");
    const NodeId peer_id = o.peer->id;
    const PeerAddr path = PeerAddr::udp(*addr);
    const ByteArray<32> peer_key = *key;
    auto connected = rt->block_on([node, path, peer_key, peer_id]() { return node->connect_via(path, peer_key, peer_id); });
    if (!connected.ok() || !connected->ok()) return usage("connect to --peer failed");
  }

  std::printf("ready %llu %s %s\n", static_cast<unsigned long long>(node->node_id()),
              node->local_addr().to_string().c_str(), hex_encode(node->noise_public_key()).c_str());
  std::fflush(stdout);
  char c;
  // Input bytes are discarded; end of file (0) and a read error (-1) both end the wait.
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  // Teardown runs in reverse: service handles first, then this function's node reference, then the
  // SDK object. The runtime stops last because the shutdown task still runs on it.
  serving.reset();
  fixed.clear();
  node.reset();
  (void)rt->block_on(Zori::shutdown(std::move(zori)));
  rt->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  const std::optional<Options> o = parse(argc, argv, why);
  if (!o) return usage(why);
  return run(*o);
}
