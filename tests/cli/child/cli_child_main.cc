// A second process for the command-line tests: it plays a node in one of its
// states, or waits at a confirmation prompt.
//
//   zev_cli_child node <node_dir> <mode> [reply]
//     modes: ready, wedged, starting, unauthenticated, unreachable, protocol,
//            reply (answers every request with the given text),
//            script (answers from the JSON file named by [reply]: each op maps
//            to a list of replies taken in turn, the last one repeating; a
//            reply {"$attest": {...}} is an org floor attestation made by
//            the floor service itself, see attest_reply; a reply
//            {"$subnet_attest": {...}} a subnet floor-status attestation,
//            see subnet_attest_reply; a reply {"$members_attest": {...}}
//            a members observation, see members_attest_reply; a reply with
//            "$release": true lets the lifetime lock go once sent; a reply
//            with "$hold_ms": N is sent N ms after its request came, as a
//            slow operation's would be; every request is appended to
//            <node_dir>/requests.log)
//   zev_cli_child prompt
//   zev_cli_child up-held <state_dir>
//     runs `up` whose node takes longer to shut down than it may
//   zev_cli_child vuvor-loop <store> <seed>
//     runs random `vuvor` mutations on the store until killed, printing
//     each result as one ndjson line
//   zev_cli_child touch <mib>
//     holds <mib> MiB of heap in 4 MiB arrays, every byte written, and
//     exits: the resident cost of memory the program touches, in this build
//   zev_cli_child killed-at <n> org ... | identity ...
//   zev_cli_child killed-at <n> adopt <state_dir> <cert_hex> <node_hex> [audience_hex]
//     runs one command (or the adoption of a membership into a node's
//     authority directory) whose file operations go through a FileOps that
//     SIGKILLs the process at its nth call (it prints the call count as
//     "calls N" when it finishes first)
//
// It writes "ready\n" once it is in place and "stop\n" when a stop message
// arrives; it ends when its standard input closes, or after letting its lock
// go in mode ready.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include "cli/authority_status.h"
#include "cli/commands/identity.h"
#include "cli/commands/org.h"
#include "cli/commands/subnet.h"
#include "cli/commands/up.h"
#include "cli/cli_args.h"
#include "cli/grammar/parser.h"
#include "cli/root.h"
#include "cli/commands/vuvor.h"
#include "cli/confirm_prompt.h"
#include "cli/output/printer.h"
#include "core/control/control_listener.h"
#include "core/control/control_operations.h"
#include "core/control/node_report.h"
#include "core/node_state/control_file.h"
#include "core/node_state/up_lock.h"
#include "core/org/authority_directory.h"
#include "core/org/org_floor_service.h"
#include "core/subnet/floor_status.h"
#include "platform/hex.h"
#include <nlohmann/json.hpp>
#include "platform/random.h"
#include "platform/runtime.h"
#include "platform/system_file_ops.h"
#include "sdk/enrollment/members_observation.h"
#include "tests/support/sample_node_report.h"

namespace {

using namespace zev;

constexpr const char* kIncarnation = "0123456789abcdef0123456789abcdef";

void say(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

// Blocks until the test closes our standard input.
void wait_for_stdin_eof() {
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
}

NodeReport report() {
  return zev::testing::sample_node_report(kIncarnation, static_cast<uint32_t>(::getpid()));
}

// A loopback port with nothing listening on it.
uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The floor service's answer to an "org_floor_forward" request, made as the
// node whose identity seed and state directory `how` names ("state_dir" ""
// for a node with no authority installed), then spoiled as "tamper" says:
// lower (the floors one below, re-signed), other_signer, other_request,
// other_org (each re-signed), flip (a signature byte), odd (a hex digit
// dropped), cut (a byte dropped), many (1,025 entries, re-signed).
std::string attest_reply(const nlohmann::json& how, const nlohmann::json& request) {
  auto seed = hex_decode_array<32>(how.value("seed", std::string()));
  auto wire = hex_decode(request.value("request", std::string()));
  if (!seed || !wire) return R"({"error":"bad attest script or request"})";
  const EntityKeypair identity = EntityKeypair::from_secret(*seed);
  NodeAuthorityHandle authority;
  const std::string state_dir = how.value("state_dir", std::string());
  if (!state_dir.empty()) {
    auto loaded = load_node_authority(state_dir + "/authority", identity.entity_id(), SystemClock::instance());
    if (!loaded) return nlohmann::json{{"error", loaded.error().message()}}.dump();
    authority = *loaded;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  OrgFloorApplyInput in{*wire, &identity, authority.get(), static_cast<uint64_t>(now.count())};
  auto applied = apply_org_floor_request(in);
  if (!applied) return nlohmann::json{{"refused", applied.error().message()}}.dump();
  OrgFloorAttestation a = std::move(applied).value();
  const std::string tamper = how.value("tamper", std::string());
  const EntityKeypair other = EntityKeypair::generate();
  const EntityKeypair* signer = &identity;
  if (tamper == "lower") {
    for (auto& e : a.entries) e.floor -= 1;
  } else if (tamper == "other_signer") {
    a.node = other.entity_id();
    signer = &other;
  } else if (tamper == "other_request") {
    a.request_digest[0] ^= 1;
  } else if (tamper == "other_org") {
    a.org[0] ^= 1;
  } else if (tamper == "many") {
    a.entries.resize(OrgFloorAttestation::kMaxEntries + 1, a.entries.at(0));
  }
  a.signature = signer->sign(a.signing_message());
  std::string text = hex_encode(a.to_wire());
  if (tamper == "flip") text[text.size() - 1] = text[text.size() - 1] == '0' ? '1' : '0';
  if (tamper == "odd") text.pop_back();
  if (tamper == "cut") text.resize(text.size() - 2);
  return nlohmann::json{{"attestation", text}}.dump();
}

// A subnet floor-status attestation for the carried request, signed with
// `seed` as the verifier: {"seed", "status", "attach", "route", "export",
// "revision", "persisted", "tamper": "other_request" | "undecodable"}.
std::string subnet_attest_reply(const nlohmann::json& how, const nlohmann::json& request) {
  auto seed = hex_decode_array<32>(how.value("seed", std::string()));
  auto wire = hex_decode(request.value("request", std::string()));
  if (!seed || !wire) return R"({"error":"bad attest script or request"})";
  auto decoded = FloorStatusRequest::decode_signed(*wire);
  if (!decoded) return R"({"error":"undecodable request"})";
  const EntityKeypair verifier = EntityKeypair::from_secret(*seed);
  ByteArray<32> digest = decoded->digest();
  const std::string tamper = how.value("tamper", std::string());
  if (tamper == "other_request") digest[0] ^= 1;
  FloorStatusOutcome outcome{static_cast<FloorStatus>(how.value("status", 1)), SubnetError::UnknownAuthority};
  auto signed_one = FloorStatusAttestation::sign(verifier, digest, outcome, how.value("revision", 1ull),
                                                 how.value("attach", 0u), how.value("route", 0u),
                                                 how.value("export", 0u), how.value("persisted", true));
  if (!signed_one) return R"({"error":"attestation not signable"})";
  std::string text = hex_encode(signed_one->encode());
  if (tamper == "undecodable") text.resize(text.size() - 2);
  return nlohmann::json{{"attestation", text}}.dump();
}

// A members observation of the carried "members_forward" request, signed
// with `seed` as the observer: {"seed", "state" (0, 1, 2), "floors":
// [[subject hex, floor], ...], "admitted": [[subject hex, subnet text,
// rights, generation, expires_at], ...], "tamper": "other_signer" |
// "other_request" | "flip" | "odd" | "cut"}.
std::string members_attest_reply(const nlohmann::json& how, const nlohmann::json& request) {
  auto seed = hex_decode_array<32>(how.value("seed", std::string()));
  auto wire = hex_decode(request.value("request", std::string()));
  if (!seed || !wire) return R"({"error":"bad attest script or request"})";
  auto decoded = MembersRequest::decode(*wire);
  if (!decoded) return R"({"error":"undecodable request"})";
  const EntityKeypair observer = EntityKeypair::from_secret(*seed);
  const EntityKeypair other = EntityKeypair::generate();
  const std::string tamper = how.value("tamper", std::string());
  MembersAttestation a;
  a.request_digest = decoded->digest();
  if (tamper == "other_request") a.request_digest[0] ^= 1;
  a.observer = tamper == "other_signer" ? other.entity_id() : observer.entity_id();
  a.observed_at = how.value("observed_at", 1'700'000'000ull);
  a.state = static_cast<MembersState>(how.value("state", 0));
  for (const auto& f : how.value("floors", nlohmann::json::array())) {
    OrgMemberFloor e;
    e.member = EntityId(hex_decode_array<32>(f.at(0).get<std::string>()).value());
    e.floor = f.at(1).get<uint32_t>();
    a.org_entries.push_back(e);
  }
  for (const auto& m : how.value("admitted", nlohmann::json::array())) {
    SubnetMemberEntry e;
    e.subject = EntityId(hex_decode_array<32>(m.at(0).get<std::string>()).value());
    e.attachment = SubnetId::parse(m.at(1).get<std::string>()).value();
    e.rights = m.at(2).get<uint8_t>();
    e.generation = m.at(3).get<uint32_t>();
    e.expires_at = m.at(4).get<uint64_t>();
    a.subnet_entries.push_back(e);
  }
  a.signature = (tamper == "other_signer" ? other : observer).sign(a.signing_message());
  std::string text = hex_encode(a.to_wire());
  if (tamper == "flip") text[text.size() - 1] = text[text.size() - 1] == '0' ? '1' : '0';
  if (tamper == "odd") text.pop_back();
  if (tamper == "cut") text.resize(text.size() - 2);
  return nlohmann::json{{"observation", text}}.dump();
}

// One scripted reply to `op` (see the usage at the top); `hold` is set to
// how long to hold it back.
ControlAnswer scripted_answer(const nlohmann::json& script, std::map<std::string, size_t>& taken,
                              const std::string& log, const std::shared_ptr<FileLock>& lock, const std::string& op,
                              const std::string& request, std::chrono::milliseconds& hold) {
  std::ofstream(log, std::ios::app) << request << "\n";
  if (!script.is_object() || !script.contains(op)) {
    return ControlAnswer{R"({"error":"no scripted reply"})", {}};
  }
  const nlohmann::json& list = script[op];
  size_t& next = taken[op];
  const nlohmann::json& chosen = list.at(std::min(next, list.size() - 1));
  ++next;
  ControlAnswer answer;
  if (chosen.is_object() && chosen.contains("$attest")) {
    answer.reply = attest_reply(chosen["$attest"], nlohmann::json::parse(request, nullptr, false));
  } else if (chosen.is_object() && chosen.contains("$subnet_attest")) {
    answer.reply = subnet_attest_reply(chosen["$subnet_attest"], nlohmann::json::parse(request, nullptr, false));
  } else if (chosen.is_object() && chosen.contains("$members_attest")) {
    answer.reply = members_attest_reply(chosen["$members_attest"], nlohmann::json::parse(request, nullptr, false));
  } else {
    nlohmann::json reply = chosen;
    if (reply.is_object() && reply.value("$release", false)) {
      reply.erase("$release");
      answer.after_reply = [lock] { lock->release(); };
    }
    if (reply.is_object() && reply.contains("$hold_ms")) {
      hold = std::chrono::milliseconds(reply["$hold_ms"].get<int64_t>());
      reply.erase("$hold_ms");
    }
    answer.reply = reply.dump();
  }
  return answer;
}

// Replies from a script file; see the usage at the top.
ControlHandler script_handler(const std::string& node_dir, const std::string& script_path,
                              std::shared_ptr<FileLock> lock) {
  std::ifstream in(script_path);
  auto script = std::make_shared<nlohmann::json>(nlohmann::json::parse(in, nullptr, false));
  auto taken = std::make_shared<std::map<std::string, size_t>>();
  auto guard = std::make_shared<std::mutex>();
  const std::string log = node_dir + "/requests.log";
  return [script, taken, guard, log, lock](const std::string& op, const std::string& request) {
    std::chrono::milliseconds hold{0};
    ControlAnswer answer;
    {
      std::lock_guard<std::mutex> held(*guard);
      answer = scripted_answer(*script, *taken, log, lock, op, request, hold);
    }
    // Outside the script's lock: other requests are answered meanwhile.
    std::this_thread::sleep_for(hold);
    return answer;
  };
}

int run_node(const std::string& node_dir, const std::string& mode, const std::string& reply) {
  std::filesystem::create_directories(node_dir);
  auto held = acquire_up_lock(node_dir);
  if (!held) {
    std::fprintf(stderr, "%s\n", held.error().text.c_str());
    return 2;
  }
  auto lock = std::make_shared<FileLock>(std::move(held).value());
  if (mode == "starting") {
    say("ready\n");
    wait_for_stdin_eof();
    return 0;
  }

  auto state = std::make_shared<ControlState>();
  state->incarnation = kIncarnation;
  state->report_json = report().encode_json();
  auto stop = std::make_shared<StopQueue>();
  ControlHandler handler = control_operations_handler(state, stop);
  if (mode == "protocol") {
    handler = [](const std::string&, const std::string&) { return ControlAnswer{"not json", {}}; };
  } else if (mode == "reply") {
    handler = [reply](const std::string&, const std::string&) { return ControlAnswer{reply, {}}; };
  } else if (mode == "script") {
    handler = script_handler(node_dir, reply, lock);
  }
  ControlSecret secret;
  random_bytes(secret.mutable_span(), "no random source");
  auto listener = ControlListener::start(secret.clone(), handler);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 2;
  }

  ControlFile f;
  f.incarnation = kIncarnation;
  f.port = mode == "unreachable" ? closed_port() : (*listener)->port();
  if (mode == "unauthenticated") {
    ControlSecret other;
    random_bytes(other.mutable_span(), "no random source");
    f.secret = hex_encode(other.span());
  } else {
    f.secret = hex_encode(secret.span());
  }
  f.pid = static_cast<uint32_t>(::getpid());
  f.started_at = 1700000000;
  if (!f.write(node_dir).ok()) return 2;
  say("ready\n");

  std::thread watcher([stop] {
    wait_for_stdin_eof();
    stop->close();
  });
  watcher.detach();
  while (stop->receive()) {
    say("stop\n");
    if (mode == "ready") {
      (*listener)->stop();
      std::filesystem::remove(control_file_path(node_dir));
      lock->release();
      return 0;
    }
  }
  return 0;
}

asio::awaitable<Result<bool, JoinError>> prompt_on_pool() {
  return spawn_blocking(
      [] { return confirm_with_yes(ConfirmPrompt::Join, /*interactive=*/true, /*yes=*/false).ok(); });
}

asio::awaitable<bool> prompt_task() {
  Result<bool, JoinError> answered = co_await prompt_on_pool();
  co_return answered.ok() && *answered;
}

// Waits at the join prompt on the blocking pool, as a command body would.
int run_prompt() {
  auto rt = Runtime::create();
  if (!rt) return 2;
  say("ready\n");
  Result<bool, JoinError> outcome = (*rt)->block_on(prompt_task());
  return outcome.ok() && *outcome ? 0 : 8;
}

// `up` with a one-second shutdown limit and a node that holds its shutdown
// for three.
int run_held_up(const std::string& state_dir) {
  UpArgs args;
  args.state_dir = state_dir;
  args.bind = "127.0.0.1:0";
  UpStopSettings held;
  held.shutdown_limit = std::chrono::seconds(1);
  held.before_shutdown = [] { std::this_thread::sleep_for(std::chrono::seconds(3)); };
  Status<CliError> r = run_up(args, "default", Profile{}, OutputFormat::Ndjson, stdout_sink(), held);
  if (r.ok()) return 0;
  std::fprintf(stderr, "zev-edev: %s\n", r.error().message.c_str());
  return r.error().code;
}

// A mutation chosen by `rng`, on ids from a small range so that events
// meet existing tasks and memories.
VuvorCommand random_mutation(std::mt19937_64& rng, const std::string& store) {
  const uint64_t id = rng() % 16;
  const VuvorCommon common{false, store, 0};
  const std::string text = "t" + std::to_string(rng() % 1000) + std::string(rng() % 200, 'x');
  switch (rng() % 9) {
    case 0: return TasksCommand(TasksCreateArgs{id, text, common});
    case 1: return TasksCommand(TasksRenameArgs{id, text, common});
    case 2: return TasksCommand(TasksComplete{TasksIdArgs{id, common}});
    case 3: return TasksCommand(TasksDelete{TasksIdArgs{id, common}});
    case 4: return MemoriesCommand(MemoriesStoreArgs{id, text, {"a", text}, "loop", common});
    case 5: return MemoriesCommand(MemoriesRetagArgs{id, {text}, common});
    case 6: return MemoriesCommand(MemoriesPin{MemoriesIdArgs{id, common}});
    case 7: return MemoriesCommand(MemoriesUnpin{MemoriesIdArgs{id, common}});
    default: return MemoriesCommand(MemoriesDelete{MemoriesIdArgs{id, common}});
  }
}

asio::awaitable<Status<CliError>> one_mutation(VuvorCommand cmd, VuvorContext ctx) {
  auto r = co_await vuvor_command(std::move(cmd), std::move(ctx));
  co_return r;
}

int run_vuvor_loop(const std::string& store, uint64_t seed) {
  auto rt = Runtime::create();
  if (!rt) return 2;
  std::mt19937_64 rng(seed);
  VuvorContext ctx;
  ctx.format = OutputFormat::Ndjson;
  // An empty profile of its own, so that no user configuration is read.
  ctx.config = store + ".config.toml";
  if (FILE* f = std::fopen(ctx.config->c_str(), "a")) std::fclose(f);
  std::filesystem::permissions(*ctx.config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  while (true) {
    Result<Status<CliError>, JoinError> r = (*rt)->block_on(one_mutation(random_mutation(rng, store), ctx));
    if (!r.ok() || !r->ok()) {
      std::fprintf(stderr, "zev-edev: %s\n", r.ok() ? r->error().message.c_str() : r.error().message.c_str());
      return 1;
    }
  }
}

// Dies at the nth call it is given, as a crash at that step would leave the
// files.
class KillingFileOps final : public SystemFileOps {
 public:
  explicit KillingFileOps(uint64_t n) : n_(n) {}
  uint64_t calls() const { return calls_; }

  SysResult<int> open(const std::string& p, int f, mode_t m) override { return tick(), SystemFileOps::open(p, f, m); }
  SysResult<int> openat(int d, const std::string& p, int f, mode_t m) override {
    return tick(), SystemFileOps::openat(d, p, f, m);
  }
  SysStatus close(int fd) override { return tick(), SystemFileOps::close(fd); }
  SysResult<size_t> write(int fd, ByteSpan b) override { return tick(), SystemFileOps::write(fd, b); }
  SysResult<size_t> pwrite(int fd, ByteSpan b, uint64_t o) override { return tick(), SystemFileOps::pwrite(fd, b, o); }
  SysResult<size_t> copy_file_range(int in, uint64_t o, int out, size_t n) override {
    return tick(), SystemFileOps::copy_file_range(in, o, out, n);
  }
  SysStatus ftruncate(int fd, uint64_t l) override { return tick(), SystemFileOps::ftruncate(fd, l); }
  SysStatus fsync(int fd) override { return tick(), SystemFileOps::fsync(fd); }
  SysStatus fdatasync(int fd) override { return tick(), SystemFileOps::fdatasync(fd); }
  SysStatus fchmod(int fd, mode_t m) override { return tick(), SystemFileOps::fchmod(fd, m); }
  SysStatus rename(const std::string& a, const std::string& b) override { return tick(), SystemFileOps::rename(a, b); }
  SysStatus renameat(int da, const std::string& a, int db, const std::string& b) override {
    return tick(), SystemFileOps::renameat(da, a, db, b);
  }
  SysStatus link(const std::string& a, const std::string& b) override { return tick(), SystemFileOps::link(a, b); }
  SysStatus unlink(const std::string& p) override { return tick(), SystemFileOps::unlink(p); }
  SysStatus unlinkat(int d, const std::string& p, int f) override { return tick(), SystemFileOps::unlinkat(d, p, f); }
  SysStatus mkdir(const std::string& p, mode_t m) override { return tick(), SystemFileOps::mkdir(p, m); }

 private:
  void tick() {
    if (++calls_ == n_) std::raise(SIGKILL);
  }
  uint64_t n_;
  uint64_t calls_ = 0;
};

int killed_at_outcome(const Status<CliError>& r, const KillingFileOps& ops) {
  if (!r.ok()) {
    std::fprintf(stderr, "zev-edev: %s\n", r.error().message.c_str());
    return r.error().code;
  }
  std::printf("calls %llu\n", static_cast<unsigned long long>(ops.calls()));
  return 0;
}

// The adoption the enrollment flows make, on the given files' bytes.
Status<CliError> adopt_with(const std::vector<std::string>& args, FileOps& ops) {
  auto cert_bytes = hex_decode(args.at(1));
  auto node = hex_decode_array<32>(args.at(2));
  if (!cert_bytes || !node) return err(cli_error("bad adopt arguments", 2));
  auto cert = OrgMembershipCert::decode(*cert_bytes);
  if (!cert) return err(cli_error(cert.error(), 2));
  std::optional<OwnerAudienceCredential> audience;
  if (args.size() > 3) {
    auto image = hex_decode(args[3]);
    if (!image) return err(cli_error("bad audience", 2));
    auto decoded = OwnerAudienceCredential::decode(*image);
    if (!decoded) return err(cli_error(decoded.error().message(), 2));
    audience = std::move(decoded).value();
  }
  auto adopted = adopt_org_authority(args[0], *cert, audience ? &*audience : nullptr, EntityId(*node), ops);
  if (!adopted) return err(cli_error(adopted.error(), 1));
  return {};
}

// Only the commands whose multi-step writes the crash tests walk.
int run_killed_at(uint64_t n, std::vector<std::string> args) {
  KillingFileOps ops(n);
  if (args.at(0) == "adopt") {
    if (args.size() < 4) return 2;
    return killed_at_outcome(adopt_with(std::vector<std::string>(args.begin() + 1, args.end()), ops), ops);
  }
  args.insert(args.begin(), "zev-edev");
  auto matches = grammar::parse_args(root_definition(), args, grammar::process_env());
  if (!matches.ok()) return 2;
  auto cli = cli_from_matches(*matches);
  if (!cli.ok()) return 2;
  AuthorityCommandContext ctx{"default", std::nullopt, OutputFormat::Json, &stdout_sink(), &ops};
  Status<CliError> r = err(cli_error("not a command the crash tests walk", 2));
  if (const auto* org = std::get_if<OrgCommand>(&cli->command)) r = org_command(*org, ctx);
  if (const auto* subnet = std::get_if<SubnetCommand>(&cli->command)) r = subnet_command(*subnet, ctx);
  if (const auto* node = std::get_if<NodeCommand>(&cli->command)) {
    if (const auto* adopt = std::get_if<AdoptArgs>(node)) r = run_node_adopt(*adopt, ctx);
  }
  if (const auto* identity = std::get_if<IdentityCommand>(&cli->command)) r = identity_command(*identity, ctx);
  return killed_at_outcome(r, ops);
}

int run_touch(size_t mib) {
  std::vector<std::unique_ptr<uint8_t[]>> held;
  for (size_t i = 0; i < mib / 4; ++i) {
    held.emplace_back(new uint8_t[size_t{4} << 20]);
    std::memset(held.back().get(), 1, size_t{4} << 20);
  }
  size_t sum = 0;
  for (const auto& b : held) sum += b[4095];
  return sum == held.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "node" && argc >= 4) return run_node(argv[2], argv[3], argc > 4 ? argv[4] : "");
  if (what == "prompt") return run_prompt();
  if (what == "touch" && argc >= 3) return run_touch(std::stoull(argv[2]));
  if (what == "up-held" && argc >= 3) return run_held_up(argv[2]);
  if (what == "vuvor-loop" && argc >= 4) return run_vuvor_loop(argv[2], std::stoull(argv[3]));
  if (what == "killed-at" && argc >= 4) {
    return run_killed_at(std::stoull(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
  }
  std::fprintf(stderr, "usage: zev_cli_child node <node_dir> <mode> [reply] | prompt | up-held <state_dir>\n");
  return 2;
}
