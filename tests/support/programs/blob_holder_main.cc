// A blob holder for the transfer tests and benchmarks: a node built with
// the SDK, serving the chunks of a store directory to any peer of its mesh.
//
//   zev_blob_holder --store DIR (--psk HEX | --psk-file PATH) [--bind ADDR]
//                   [--put FILE]... [--admin ENTITY_HEX]... [--workers N]
//
// --psk-file names an owner-only file holding the key (64 hex digits or 32
// raw bytes), which keeps it out of the process table. --workers sizes the
// runtime (0: the runtime's default, as a node's own).
// Each --put stores the file's content (Small or Manifest) before serving
// and prints "blob <reference, encoded, in hex>". Then it prints
// "ready <node id> <address> <noise key hex> <entity id hex>" and serves
// (blob.transfers too, answering the given admins) until its standard
// input closes. Chunks are kept on disk under DIR, so a holder started
// again over the same directory serves what an earlier one stored. The
// input line "timings" prints where the replies since the last one spent
// their time (blob_holder_lines.h). Its log goes to standard error, filtered
// by ZEZ_ZORI_LOG (warnings and errors without it).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/hulvo/manager.h"
#include "core/identity/secret_file.h"
#include "core/node_state/psk_source.h"
#include "core/redaduduv/blob_reader.h"
#include "core/redaduduv/blob_ref.h"
#include "core/redaduduv/blob_transfer_engine.h"
#include "core/redaduduv/blob_transfers_service.h"
#include "core/redaduduv/zori_blob_store.h"
#include "core/zori/session_tables.h"
#include "platform/file_ops.h"
#include "platform/hex.h"
#include "platform/log_filter.h"
#include "platform/log_sink.h"
#include "platform/runtime.h"
#include "sdk/zori.h"
#include "tests/support/programs/blob_holder_lines.h"

namespace {

using namespace zev;

struct Options {
  std::string store_dir;
  std::string psk_hex;
  std::string psk_file;
  std::string bind = "127.0.0.1:0";
  std::vector<std::string> puts;
  std::vector<EntityId> admins;
  unsigned workers = 0;
};

int usage(const std::string& why) {
  std::fprintf(stderr, "zev_blob_holder: %s\n", why.c_str());
  return 2;
}

std::optional<Options> parse(int argc, char** argv, std::string& why) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      why = flag + " needs a value";
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (flag == "--store") {
      o.store_dir = value;
    } else if (flag == "--psk") {
      o.psk_hex = value;
    } else if (flag == "--psk-file") {
      o.psk_file = value;
    } else if (flag == "--bind") {
      o.bind = value;
    } else if (flag == "--put") {
      o.puts.push_back(value);
    } else if (flag == "--admin") {
      auto bytes = hex_decode_array<kEntityIdSize>(value);
      if (!bytes.ok()) {
        why = "bad --admin " + value;
        return std::nullopt;
      }
      o.admins.push_back(EntityId(*bytes));
    } else if (flag == "--workers") {
      char* end = nullptr;
      const unsigned long n = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n > 256) {
        why = "bad --workers " + value;
        return std::nullopt;
      }
      o.workers = static_cast<unsigned>(n);
    } else {
      why = "unknown option " + flag;
      return std::nullopt;
    }
  }
  if (o.store_dir.empty() || o.psk_hex.empty() == o.psk_file.empty()) {
    why = "--store and one of --psk and --psk-file are required";
    return std::nullopt;
  }
  return o;
}

// The file read a chunk at a time, as `transfer send-blob --store` stages
// it: memory stays flat however large the file (a 1 GiB file held whole
// cost several GiB under a sanitizer, with three holders at once).
asio::awaitable<Result<BlobRef, std::string>> put_file(std::shared_ptr<ZoriBlobStore> store, std::string path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return err("cannot read " + path);
  auto reading = store_blob_reader(default_file_ops(), fd, std::move(store));
  Result<BlobRef, BlobError> stored = co_await std::move(reading);
  ::close(fd);
  if (!stored.ok()) co_return err(stored.error().message());
  co_return std::move(stored).value();
}

int run(const Options& o) {
  install_process_log(log_filter_from_env(LogLevel::Warn), /*color=*/false);
  auto created = Runtime::create(RuntimeOptions{.worker_threads = o.workers});
  if (!created.ok()) return usage("runtime: " + created.error());
  std::unique_ptr<Runtime> rt = std::move(created).value();

  SecretBytes<32> psk;
  if (!o.psk_file.empty()) {
    auto read = read_secret_bounded(o.psk_file, 4096, /*allow_insecure=*/false);
    if (!read.ok()) return usage("--psk-file " + o.psk_file + ": " + read.error());
    auto key = parse_psk_bytes(read->span());
    if (!key.ok()) return usage("--psk-file " + o.psk_file + ": " + key.error().text);
    psk = std::move(key).value();
  } else {
    auto psk_bytes = hex_decode_array<32>(o.psk_hex);
    if (!psk_bytes.ok()) return usage("bad --psk");
    psk = SecretBytes<32>(std::span<const uint8_t, 32>(*psk_bytes));
  }
  auto builder = Zori::builder(o.bind, std::move(psk));
  if (!builder.ok()) return usage(builder.error().message());

  std::error_code ec;
  std::filesystem::create_directories(o.store_dir, ec);
  Hulvo hulvo;
  hulvo.with_persistent_dir(o.store_dir).with_runtime(*rt);
  auto store = std::make_shared<ZoriBlobStore>("holder", hulvo);
  store->with_persistent_chunks(true);

  for (const std::string& path : o.puts) {
    auto put = rt->block_on(put_file(store, path));
    if (!put.ok() || !put->ok()) {
      std::fprintf(stderr, "zev_blob_holder: %s\n", put.ok() ? put->error().c_str() : "store task failed");
      return 1;
    }
    std::printf("blob %s\n", hex_encode(put->value().encode()).c_str());
  }
  // Durable before serving: a holder killed later leaves a store the next
  // one reads whole.
  for (const HulvoFile& f : hulvo.all_files()) {
    auto flushed = f.full_flush();
    if (!flushed.ok()) {
      std::fprintf(stderr, "zev_blob_holder: %s\n", flushed.error().message().c_str());
      return 1;
    }
  }

  auto built = rt->block_on(Zori::build(std::move(builder).value()));
  if (!built.ok() || !built->ok()) {
    std::fprintf(stderr, "zev_blob_holder: %s\n", built.ok() ? built->error().message().c_str() : "build failed");
    return 1;
  }
  Zori zori = std::move(*built).value();
  std::shared_ptr<ZoriNode> node = zori.node();
  auto started = rt->block_on([node]() -> asio::awaitable<Status<AdapterError>> { co_return ZoriNode::start_task(node); });
  if (!started.ok() || !started->ok()) {
    std::fprintf(stderr, "zev_blob_holder: start failed\n");
    return 1;
  }
  zori.install_blob_store(store);
  // Registration blocks and spawns: it runs on the runtime's blocking pool.
  const std::vector<EntityId> admins = o.admins;
  auto registered = rt->block_on([&rt, node, admins]() -> asio::awaitable<Result<Result<ServeHandle, ServeError>, JoinError>> {
                        auto job = rt->spawn_blocking([node, admins] { return serve_blob_transfers(node, admins); });
                        co_return co_await std::move(job);
                      })
                        .value();
  if (!registered.ok() || !registered->ok()) {
    std::fprintf(stderr, "zev_blob_holder: %s\n",
                 registered.ok() ? registered->error().message().c_str() : "registration failed");
    return 1;
  }
  Result<ServeHandle, ServeError> serving = std::move(registered).value();

  std::printf("ready %llu %s %s %s\n", static_cast<unsigned long long>(node->node_id()),
              node->local_addr().to_string().c_str(), hex_encode(node->noise_public_key()).c_str(),
              hex_encode(node->keypair()->entity_id().bytes).c_str());
  std::fflush(stdout);

  std::shared_ptr<TransferTimings> timings;
  if (auto engine = installed_blob_engine(*node)) timings = engine->record_timings();
  char* line = nullptr;
  size_t cap = 0;
  while (::getline(&line, &cap, stdin) > 0) {
    if (std::string_view(line).substr(0, 5) == "peers") {
      std::printf("%s\n", testing::holder_peers_line(node->sessions().peers->size()).c_str());
      std::fflush(stdout);
      continue;
    }
    if (std::string_view(line).substr(0, 7) != "timings" || !timings) continue;
    const std::vector<ReplyTiming> replies = timings->take_replies();
    std::printf("%s\n", testing::holder_timings_line(replies.size(), median_of(replies)).c_str());
    std::fflush(stdout);
  }
  std::free(line);
  { ServeHandle done = std::move(serving).value(); }
  node.reset();
  (void)rt->block_on(Zori::shutdown(std::move(zori)));
  for (HulvoFile& f : hulvo.all_files()) (void)f.close();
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
