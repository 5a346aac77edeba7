// The enrollment settings `up --enroll` collects before it touches its
// state directory.
#include "cli/commands/up_enroll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <functional>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/argv_support.h"
#include "cli/commands/down.h"
#include "cli/enrollment_responder.h"
#include "cli/output/printer.h"
#include "core/node_state/control_file.h"
#include "core/node_state/node_secrets.h"
#include "core/node_state/state_root.h"
#include "platform/hex.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace {

// Each case adds its bad arguments to otherwise default ones, so the exact message tells which
// check fired. The profile name doubles as the domain name when `--domain-name` is absent, which
// is why a 65-character profile is refused in the words of that option.
TEST(UpEnrollOptions, RefusalsInTheirOrder) {
  testing::TempDir dir;
  const std::string plain = dir / "plain";
  std::ofstream(plain) << "x";
  // One character over the limit of 64; the next test passes exactly 64 and is accepted.
  const std::string long_name(65, 'p');
  const std::string ledger_hint = "; run `zev-edev enrollment init` or omit --ledger";
  struct Case {
    const char* label;
    std::string profile;
    // Applied to a fresh `UpArgs` in each round, so no setting leaks from one case into the next.
    // The lambdas refer to `plain` and `dir`, which must outlive `cases`.
    std::function<void(UpArgs&)> set;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"public address without a port", "home", [](UpArgs& a) { a.public_addr = "example.org"; },
       "--public-addr: port required"},
      // The public address is checked before everything else.
      {"public address first", long_name,
       [&](UpArgs& a) {
         // The long profile name and the plain-file ledger are each refused in cases of their own
         // below. Getting the address message here shows that the address check runs ahead of
         // them.
         a.public_addr = "[::1";
         a.relay = "x";
         a.ledger = plain;
       },
       "--public-addr: invalid IPv6 literal"},
      {"relay", "home", [](UpArgs& a) { a.relay = "relay.example:0"; }, "--relay: invalid port"},
      {"ledger that is a plain file", "home", [&](UpArgs& a) { a.ledger = plain; },
       "no enrollment ledger at " + plain + ledger_hint},
      {"ledger that does not exist", "home", [&](UpArgs& a) { a.ledger = dir / "none"; },
       "no enrollment ledger at " + (dir / "none") + ledger_hint},
      {"profile name of 65 characters", long_name, [](UpArgs&) {},
       "--domain-name must be 1-64 characters of [A-Za-z0-9._-]"},
      {"domain name with a space", "home", [](UpArgs& a) { a.domain_name = "my mesh"; },
       "--domain-name must be 1-64 characters of [A-Za-z0-9._-]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UpArgs a;
    a.enroll = true;
    c.set(a);
    // The last argument is the profile's relay; with none given, a relay error can only come from
    // the `--relay` value.
    auto r = enroll_options(dir.path(), c.profile, a, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().code, kExitUsage);
  }
}

TEST(UpEnrollOptions, DefaultsAndTheRelayChoice) {
  testing::TempDir dir;
  UpArgs a;
  a.enroll = true;
  a.no_port_mapping = true;
  a.channel_grants = {"a.json", "b.json"};
  // 64 characters is the longest accepted name, and it must come back as the domain name because
  // none was given.
  auto plain = enroll_options(dir.path(), std::string(64, 'p'), a, std::nullopt);
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  // Without `--ledger` the ledger sits in `ledger` under the state directory, and `ledger()` falls
  // back to that default. The directory does not exist here: only a ledger that was named must
  // already be there.
  EXPECT_EQ(plain->default_ledger_dir, dir / "ledger");
  EXPECT_EQ(plain->ledger(), dir / "ledger");
  EXPECT_EQ(plain->domain_name, std::string(64, 'p'));
  EXPECT_FALSE(plain->relay.has_value());
  EXPECT_FALSE(plain->port_mapping);
  EXPECT_EQ(plain->channel_grants, a.channel_grants);

  // The profile's relay stands in for --relay; --no-relay removes either.
  auto profiled = enroll_options(dir.path(), "home", a, std::string("relay.example:7000"));
  ASSERT_TRUE(profiled.ok());
  EXPECT_EQ(profiled->relay, "relay.example:7000");
  // The profile still offers its own relay in this call, so the result shows that the argument
  // wins. The brackets keep the colons of the IPv6 address apart from the one before the port.
  a.relay = "[2001:db8::1]:443";
  EXPECT_EQ(enroll_options(dir.path(), "home", a, std::string("relay.example:7000"))->relay,
            "[2001:db8::1]:443");
  // `a` carries over from step to step, so `--relay` is cleared first; what `--no-relay` removes
  // here is the profile's relay.
  a.relay.reset();
  a.no_relay = true;
  EXPECT_FALSE(
      enroll_options(dir.path(), "home", a, std::string("relay.example:7000"))->relay.has_value());

  // A named ledger has to be an existing directory, so the temporary directory itself serves. The
  // domain name uses all three permitted marks: underscore, dot and hyphen.
  a.ledger = dir.path();
  a.domain_name = "Mesh_1.home-lab";
  auto given = enroll_options(dir.path(), "home", a, std::nullopt);
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->ledger(), dir.path());
  EXPECT_EQ(given->domain_name, "Mesh_1.home-lab");
}

}  // namespace
}  // namespace zev

namespace zev {
namespace {

// Runs the port choice against a scripted probe and a predictable draw. The order checked is the
// bind address's port, then the stored one, then a search that asks the system first and draws
// ports after that.
TEST(UpEnrollPort, BindStoredOrChosen) {
  const SocketAddr any = SocketAddr::parse("0.0.0.0:0").value();
  std::vector<SocketAddr> tried;
  int refusals_left = 0;
  // A probe has three outcomes: an error, an empty optional for a port that is not free, and a
  // held port. The search treats the first two differently, as the end of this test shows.
  const EnrollPortProbe probe =
      [&](const SocketAddr& c) -> Result<std::optional<HeldEnrollPort>, std::string> {
    // Recorded before the refusal is decided, so refused attempts count towards `probes` too.
    tried.push_back(c);
    // The old value is compared and then lowered: with 1 refusal the first call sees 1 and
    // refuses, the second sees 0 and accepts. Further calls see negative values and accept as
    // well.
    if (refusals_left-- > 0) return std::optional<HeldEnrollPort>();
    HeldEnrollPort held;
    // Port 0 leaves the choice to the system, which this probe plays by answering 41000; a
    // concrete port is granted as asked.
    held.port = c.port == 0 ? 41000 : c.port;
    return std::optional<HeldEnrollPort>(std::move(held));
  };
  // Counting up makes the n-th drawn port known in advance: 49152 + n - 1.
  uint16_t next = 49152;
  const auto draw = [&] { return next++; };

  struct Case {
    const char* label;
    std::string bind;
    std::optional<uint16_t> stored;
    int refusals;
    uint16_t port;
    bool chosen;
    // Zero means that the port was settled without a search, as it is for a port in the bind
    // address or a stored one.
    size_t probes;
  };
  // In the last row, attempt 1 asks for port 0 and attempts 2 to 64 use drawn ports. Attempt 64
  // therefore takes the 63rd draw, 49152 + 62 = 49214, after 63 refusals.
  const Case cases[] = {
      {"the bind address's own port", "0.0.0.0:7000", 50000, 0, 7000, false, 0},
      {"the stored port", "0.0.0.0:0", 50000, 0, 50000, false, 0},
      {"any port the system gives", "0.0.0.0:0", std::nullopt, 0, 41000, true, 1},
      {"a drawn port after the first refusal", "0.0.0.0:0", std::nullopt, 1, 49152, true, 2},
      {"the last of 64 attempts", "0.0.0.0:0", std::nullopt, 63, 49152 + 62, true, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The probe and the draw capture these by reference, so each case must set them back or it
    // would count the attempts of the case before.
    tried.clear();
    refusals_left = c.refusals;
    next = 49152;
    auto r = enroll_port(SocketAddr::parse(c.bind).value(), c.stored, probe, draw);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->chosen, c.chosen);
    // Only a choice comes with the sockets that hold the port.
    EXPECT_EQ(r->held.has_value(), c.chosen);
    EXPECT_EQ(tried.size(), c.probes);
    if (!tried.empty()) {
      // A search opens with port 0; drawn ports come into play only after that attempt is refused.
      EXPECT_EQ(tried.front().port, 0);
    }
  }

  tried.clear();
  // One refusal more than the last accepted case: all 64 attempts fail and the search gives up
  // instead of drawing on.
  refusals_left = 64;
  auto none = enroll_port(any, std::nullopt, probe, draw);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), cli_error("could not find a port free for both UDP and TCP; pass --bind",
                                    kExitFailure));
  EXPECT_EQ(tried.size(), 64u);

  // An error from the probe is not a port in use: its text is reported behind `choose enrollment
  // port: ` rather than as a failure to find a free port.
  auto broken = enroll_port(any, std::nullopt, [](const SocketAddr&) {
    return Result<std::optional<HeldEnrollPort>, std::string>(
        err(std::string("Bad file descriptor")));
  });
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "choose enrollment port: Bad file descriptor");
}

// Binds `port` on loopback the way another program would, and keeps it:
// the socket, or none when the bind was refused.
UniqueFd take_port(int type, uint16_t port) {
  // `fd` owns the socket from here on, so every early or failed return closes it.
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0), default_file_ops());
  if (!fd.valid()) return UniqueFd();
  // With SO_REUSEADDR, Linux can let a second TCP socket bind a port on which nobody listens. A
  // successful bind alone is therefore no proof that the port was free, and the stream case below
  // goes on to listen.
  const int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage ss{};
  const socklen_t len = SocketAddr::v4_loopback(port).to_sockaddr(ss);
  // Datagram sockets have no listen step, so for them the bind decides; a stream socket counts as
  // bound only if both calls succeed.
  const bool bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
                     (type != SOCK_STREAM || ::listen(fd.get(), 1) == 0);
  // When the port was refused, the empty result leaves the socket with `fd`, which closes it on
  // return.
  return bound ? std::move(fd) : UniqueFd();
}

// No probe or draw is passed, so real sockets are used. The port is tested from outside while
// `held` is alive, then released and taken again.
TEST(UpEnrollPort, TheSystemProbeHoldsThePortForBothProtocols) {
  auto r = enroll_port(SocketAddr::v4_loopback(0), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->chosen);
  // Port 0 was asked for, so the result must name the port actually bound; 0 would be useless to
  // store or announce.
  ASSERT_NE(r->port, 0);
  ASSERT_TRUE(r->held.has_value());
  EXPECT_EQ(r->held->port, r->port);
  // Both protocols are tried because the node needs the port for UDP and the responder needs the
  // same number for TCP.
  EXPECT_FALSE(take_port(SOCK_DGRAM, r->port).valid());
  EXPECT_FALSE(take_port(SOCK_STREAM, r->port).valid());
  // Let go, the same probe takes it on that very port.
  r->held.reset();
  // The concrete port leaves the probe nothing to choose, so success here shows that resetting
  // `held` freed both sockets.
  auto again = system_enroll_port_probe()(SocketAddr::v4_loopback(r->port));
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->port, r->port);
}

}  // namespace
}  // namespace zev

namespace zev {
namespace {

// Collects what `run_up` writes on its own thread for the test to read on another; the mutex
// orders appends against reads.
class CapturedOutput final : public OutputSink {
 public:
  Status<std::string> write_all(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    // A copy made under the lock, so later writes cannot change the text the caller is looking at.
    return text_;
  }

 private:
  // Mutable because the const `text()` has to lock it as well.
  mutable std::mutex mu_;
  std::string text_;
};

// Stands in for the enrollment responder: records what `up` hands it.
class RecordingResponder final : public RunningResponder {
 public:
  explicit RecordingResponder(EnrollmentReport r) : report_(std::move(r)) {}
  EnrollmentReport report() const override { return report_; }
  std::string invite_request(const std::string& request) override {
    // Dumping the request as a JSON string escapes its quotes, so the reply stays valid JSON:
    // `a"b` becomes `{"echo":"a\"b"}`.
    return "{\"echo\":" + nlohmann::json(request).dump() + "}";
  }
  void stop() override { stopped = true; }
  // Atomic because `run_up`, which is handed this responder, runs on a different thread from the
  // test that reads the flag.
  std::atomic<bool> stopped{false};

 private:
  EnrollmentReport report_;
};

// Runs `up --enroll` for real in a temporary state directory, with the responder replaced by a
// recording one unless `real_responder` is set. Runs within one test share `state_dir`, so a later
// run finds what an earlier one stored. `starts` and `ledger_given` grow together, one entry per
// responder start.
struct UpEnrollRun : ::testing::Test {
  testing::TempDir home;
  // Built from `home`, which must therefore be declared before it.
  std::string state_dir = home / "state";
  std::vector<ResponderStart> starts;
  std::vector<bool> ledger_given;
  std::shared_ptr<RecordingResponder> responder;
  std::optional<CliError> refuse;  // the next start fails with it
  EnrollPortProbe probe;            // the system one when unset
  bool real_responder = false;      // the product's responder, not the recording

  UpServices services() {
    UpServices s;
    s.start_responder =
        [this](const ResponderStart& start) -> Result<std::shared_ptr<RunningResponder>, CliError> {
      // Recorded before `refuse` is looked at, so a test can also inspect a start that failed.
      starts.push_back(start);
      // The ledger stays locked while open and the node holds its socket:
      // the record keeps only whether they were handed over, so that the
      // next start can take them again.
      ledger_given.push_back(start.ledger != nullptr && start.node != nullptr);
      // Only the recorded copy lets go; `start` itself keeps its handles, which the real responder
      // below still needs.
      starts.back().ledger.reset();
      starts.back().node.reset();
      starts.back().listener.reset();
      if (refuse) return err(*refuse);
      if (real_responder) return start_enrollment_responder(start);
      EnrollmentReport r;
      // The report is built from what the start carried, so the ready line shows the test which
      // port, issuer and domain name `up` handed over.
      r.listen = "127.0.0.1:" + std::to_string(start.port);
      r.port_mapping = "disabled";
      r.issuer = hex_encode(start.issuer->entity_id().bytes);
      r.domain_name = start.options->domain_name;
      r.created = start.created;
      responder = std::make_shared<RecordingResponder>(r);
      return std::shared_ptr<RunningResponder>(responder);
    };
    // Left empty, this selects the system probe; a test that wants to watch the choice sets
    // `probe` before calling `run_once`.
    s.enroll_port_probe = probe;
    return s;
  }

  // One run of `up --enroll` until its ready line; returns that line and
  // leaves the node stopped again.
  Result<nlohmann::json, CliError> run_once() {
    UpArgs args;
    args.state_dir = state_dir;
    // Port 0 leaves the port open, so `up` has to use the stored one or choose one.
    args.bind = "127.0.0.1:0";
    args.enroll = true;
    args.no_port_mapping = true;
    // The thread refers to this and the locals below it, which stay valid because the thread is
    // joined before the function returns.
    CapturedOutput out;
    std::optional<Status<CliError>> ran;
    std::atomic<bool> done{false};
    const UpServices s = services();
    std::thread up([&] {
      ran = run_up(args, "home", Profile{}, OutputFormat::Ndjson, out, {}, s);
      // Set after `ran`, so a true value means that the result is complete.
      done = true;
    });
    const std::string node_dir = node_dir_of(state_dir);
    // Waits for the control file of a running node or for the end of `run_up`. Without the second
    // condition a refused start would sit out the whole wait.
    const bool ready = zev::testing::eventually(
        [&] { return done.load() || ControlFile::read(node_dir).has_value(); });
    // A start that was refused has already ended and leaves no node to stop.
    if (ready && !done.load()) {
      auto stopped = stop_node(node_dir, WideDuration::from_secs(30));
      EXPECT_TRUE(stopped.ok());
    }
    // `ran` is written by the thread and may be read only after this join.
    up.join();
    if (!ran->ok()) return err(ran->error());
    const std::string text = out.text();
    // Ndjson puts one object on each line. Only the first is parsed, as further lines would make
    // the text invalid as a single JSON document.
    return nlohmann::json::parse(text.substr(0, text.find('\n')));
  }
  LoadedNodeSecrets secrets() const {
    return load_node_secrets(node_dir_of(state_dir), false).value();
  }
};

// The first run has to create the port, the issuer and the ledger; the second must find all three
// and report nothing as created.
TEST_F(UpEnrollRun, FirstStartCreatesAndLaterStartsReuse) {
  auto first = run_once();
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_EQ(starts.size(), 1u);
  // A copy: the second run grows `starts`, which would leave a reference dangling.
  const ResponderStart made = starts[0];
  // The order is part of the check, since the vectors are compared element by element and the
  // ready line repeats them.
  EXPECT_EQ(made.created, (std::vector<std::string>{"port", "issuer", "ledger"}));
  ASSERT_NE(made.port, 0);
  EXPECT_EQ(made.ledger_dir, state_dir + "/ledger");
  // The organisation directory lies beside the ledger, not inside it: the ledger's path with
  // `.org` appended.
  EXPECT_EQ(made.org_dir, state_dir + "/ledger.org");
  EXPECT_TRUE(ledger_given[0]);
  EXPECT_TRUE(made.channel_grants.empty());
  // The node's UDP socket holds the port the responder is given.
  EXPECT_EQ((*first)["bind"], "127.0.0.1:" + std::to_string(made.port));
  EXPECT_EQ((*first)["enrollment"]["created"],
            nlohmann::json::array({"port", "issuer", "ledger"}));
  EXPECT_EQ((*first)["enrollment"]["domain_name"], "home");
  EXPECT_TRUE(responder->stopped.load());
  std::string issuer;
  {
    LoadedNodeSecrets stored = secrets();  // held only inside this block
    EXPECT_EQ(stored.secrets.enrollment_port, made.port);
    ASSERT_TRUE(stored.secrets.enrollment_issuer_seed.has_value());
    issuer = hex_encode(made.issuer->entity_id().bytes);
  }

  auto second = run_once();
  ASSERT_TRUE(second.ok()) << second.error().message;
  ASSERT_EQ(starts.size(), 2u);
  // An empty list means that everything was reused; the ready line then leaves out `created`
  // altogether instead of printing an empty array.
  EXPECT_TRUE(starts[1].created.empty());
  EXPECT_EQ(starts[1].port, made.port);
  EXPECT_EQ(hex_encode(starts[1].issuer->entity_id().bytes), issuer);
  EXPECT_FALSE((*second)["enrollment"].contains("created"));
}

// The issuer seed is stored before the responder starts, the port only after it has started. A
// start that fails in between must keep the first and forget the second.
TEST_F(UpEnrollRun, APortIsStoredOnlyOnceTheResponderHoldsIt) {
  refuse = cli_error("enrollment endpoint bind: Address already in use", kExitFailure);
  auto failed = run_once();
  ASSERT_FALSE(failed.ok());
  // The responder's error reaches the caller unchanged, message and exit code alike.
  EXPECT_EQ(failed.error(), *refuse);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].created, (std::vector<std::string>{"port", "issuer", "ledger"}));
  {
    LoadedNodeSecrets stored = secrets();
    EXPECT_FALSE(stored.secrets.enrollment_port.has_value());
    EXPECT_TRUE(stored.secrets.enrollment_issuer_seed.has_value());
  }

  // The next start chooses again; the issuer and the ledger stay.
  refuse.reset();
  auto next = run_once();
  ASSERT_TRUE(next.ok()) << next.error().message;
  // Only the port is new this time, which shows that the issuer and the ledger of the failed start
  // were picked up.
  EXPECT_EQ(starts[1].created, (std::vector<std::string>{"port"}));
  EXPECT_EQ(secrets().secrets.enrollment_port, starts[1].port);
}

// Another program that binds the chosen port the moment it is chosen finds
// it taken on both protocols: the node serves UDP and the responder TCP on
// the very sockets that chose it.
TEST_F(UpEnrollRun, AChosenPortStaysHeldUntilTheNodeAndTheResponderServeOnIt) {
  // The recording responder opens no socket, so only the real one can show that TCP is served on
  // the held port.
  real_responder = true;
  std::vector<uint16_t> chosen;
  std::vector<std::string> intruded;
  // Keeping a stolen port occupied matters: closing it at once would let `up` bind it afterwards
  // and hide the gap.
  std::vector<UniqueFd> intruders;  // what the other program took, kept to the end
  // Wraps the system probe and tries to take the port before `up` even receives the result, the
  // earliest moment another program could step in.
  probe = [&](const SocketAddr& c) {
    auto held = system_enroll_port_probe()(c);
    if (held.ok() && held->has_value()) {
      const uint16_t port = (*held)->port;
      chosen.push_back(port);
      for (const auto& [type, name] : {std::pair{SOCK_STREAM, "tcp "}, std::pair{SOCK_DGRAM, "udp "}}) {
        UniqueFd taken = take_port(type, port);
        // An invalid descriptor means that the bind was refused, which is the expected outcome.
        if (!taken.valid()) continue;
        intruded.push_back(name + std::to_string(port));
        intruders.push_back(std::move(taken));
      }
    }
    return held;
  };
  auto first = run_once();
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(intruded.empty()) << ::testing::PrintToString(intruded);
  // Refused attempts are not recorded, so a single entry means that the port was settled once and
  // never chosen anew.
  ASSERT_EQ(chosen.size(), 1u);
  const std::string at = "127.0.0.1:" + std::to_string(chosen[0]);
  // `bind` is the node's UDP address and `listen` the responder's TCP address; both must carry the
  // port that the probe returned.
  EXPECT_EQ((*first)["bind"], at);
  EXPECT_EQ((*first)["enrollment"]["listen"], at);
  EXPECT_EQ((*first)["enrollment"]["created"],
            nlohmann::json::array({"port", "issuer", "ledger"}));
  EXPECT_EQ(secrets().secrets.enrollment_port, chosen[0]);
}

TEST_F(UpEnrollRun, WithoutAResponderEnrollIsRefusedBeforeAnythingIsWritten) {
  UpArgs args;
  args.state_dir = state_dir;
  args.enroll = true;
  CapturedOutput out;
  // Called without services, so there is no responder to start. No thread is needed because the
  // refusal returns before a node runs.
  auto r = run_up(args, "home", Profile{}, OutputFormat::Ndjson, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), cli_error("--enroll: the enrollment responder is not available in this build",
                                 kExitUsage));
  // The refusal must come before the state directory is created.
  EXPECT_FALSE(std::filesystem::exists(state_dir));

  // A joined directory is refused first, whatever else is given.
  std::filesystem::create_directories(state_dir + "/join");
  // This time a responder is available, so the refusal can only stem from the `join` directory;
  // its mere presence is enough, as it is empty.
  auto joined = run_up(args, "home", Profile{}, OutputFormat::Ndjson, out, {}, services());
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().message,
            "this node joined another operator's mesh; --enroll would hand that mesh's PSK to "
            "others");
  EXPECT_TRUE(starts.empty());
}

}  // namespace
}  // namespace zev

namespace zev {
namespace {

// Takes the words by value so that the subcommand can be put in front; with `up` first, a
// successful parse yields the `UpArgs` alternative that `std::get` expects.
Result<UpArgs, std::string> parse_up(std::vector<std::string> words) {
  words.insert(words.begin(), "up");
  auto cli = test::parse_cli_words(words);
  if (!cli) return err(cli.error());
  return std::get<UpArgs>(cli->command);
}

TEST(UpGrammar, EnrollmentOptionsAndTheirRules) {
  auto plain = parse_up({});
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_FALSE(plain->enroll || plain->no_port_mapping || plain->no_relay);
  EXPECT_FALSE(plain->public_addr || plain->relay || plain->ledger || plain->subnet_issuer_key);
  // 86400 seconds is a lifetime of 24 hours.
  EXPECT_EQ(plain->subnet_leaf_ttl, WideDuration::from_secs(86400));
  EXPECT_EQ(plain->subnet_generation, 1u);
  EXPECT_TRUE(plain->channel_grants.empty());

  // A repeated `--channel-grant` adds to the list in the order given, and `2h` must come out as 2
  // * 3600 = 7200 seconds.
  auto grants = parse_up({"--enroll", "--channel-grant", "a.json", "--channel-grant", "b.json",
                          "--public-addr", "mesh.example:7000", "--subnet-leaf-ttl", "2h",
                          "--subnet-generation", "7"});
  ASSERT_TRUE(grants.ok()) << grants.error();
  EXPECT_TRUE(grants->enroll);
  EXPECT_EQ(grants->channel_grants, (std::vector<std::string>{"a.json", "b.json"}));
  EXPECT_EQ(grants->public_addr, "mesh.example:7000");
  EXPECT_EQ(grants->subnet_leaf_ttl, WideDuration::from_secs(7200));
  EXPECT_EQ(grants->subnet_generation, 7u);
  // Defaults carry no rule: both are accepted without --enroll.
  EXPECT_TRUE(parse_up({"--subnet-leaf-ttl", "2h", "--subnet-generation", "7"}).ok());

  const std::string missing = "exit 2: the following required arguments were not provided:";
  const std::string conflict =
      "exit 2: the argument '--no-relay' cannot be used with '--relay <HOST:PORT>'";
  struct Case {
    std::vector<std::string> words;
    // Only the beginning is compared; a bare `exit 2: ` fixes the exit code and leaves the
    // parser's wording open.
    std::string refusal;  // its start
  };
  // A lone `--subnet-issuer-key` lacks two options, and both are named. The relay conflict reads
  // the same in either order. 4294967296 is 2^32, one more than 32 unsigned bits can hold. A
  // second `--domain-name` is refused, unlike a second `--channel-grant`.
  const Case cases[] = {
      {{"--public-addr", "mesh.example:7000"}, missing + "\n  --enroll"},
      {{"--channel-grant", "a.json"}, missing + "\n  --enroll"},
      {{"--no-port-mapping"}, missing + "\n  --enroll"},
      {{"--subnet-issuer-key", "k.toml"}, missing + "\n  --subnet-issuer-grant <PATH>\n  --enroll"},
      {{"--enroll", "--subnet-issuer-grant", "g.json"}, missing + "\n  --subnet-issuer-key <PATH>"},
      {{"--enroll", "--relay", "r.example:1", "--no-relay"}, conflict},
      {{"--enroll", "--no-relay", "--relay", "r.example:1"}, conflict},
      {{"--subnet-generation", "4294967296"}, "exit 2: "},
      {{"--subnet-leaf-ttl", "soon"}, "exit 2: "},
      {{"--enroll", "--ledger", ""}, "exit 2: "},
      {{"--enroll", "--domain-name", "a", "--domain-name", "b"}, "exit 2: "},
      {{"--enroll", "--channel-grants", "a.json"}, "exit 2: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front() + " " + c.words.back());
    auto r = parse_up(c.words);
    ASSERT_FALSE(r.ok());
    // If the error is shorter than the expected start, `substr` returns all of it and the
    // comparison simply fails.
    EXPECT_EQ(r.error().substr(0, c.refusal.size()), c.refusal) << r.error();
  }
}

}  // namespace
}  // namespace zev
