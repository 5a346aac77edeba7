// A second process for the command-line tests: it plays a node in one of its
// states, or waits at a confirmation prompt.
//
//   zev_cli_child node <node_dir> <mode> [reply]
//     modes: ready, wedged, starting, unauthenticated, unreachable, protocol,
//            reply (answers every request with the given text)
//   zev_cli_child prompt
//   zev_cli_child up-held <state_dir>
//     runs `up` whose node takes longer to shut down than it may
//
// It writes "ready\n" once it is in place and "stop\n" when a stop message
// arrives; it ends when its standard input closes, or after letting its lock
// go in mode ready.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "cli/commands/up.h"
#include "cli/confirm_prompt.h"
#include "cli/output/printer.h"
#include "core/control/control_listener.h"
#include "core/control/control_operations.h"
#include "core/control/node_report.h"
#include "core/node_state/control_file.h"
#include "core/node_state/up_lock.h"
#include "platform/hex.h"
#include "platform/random.h"
#include "platform/runtime.h"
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

int run_node(const std::string& node_dir, const std::string& mode, const std::string& reply) {
  std::filesystem::create_directories(node_dir);
  auto held = acquire_up_lock(node_dir);
  if (!held) {
    std::fprintf(stderr, "%s\n", held.error().text.c_str());
    return 2;
  }
  FileLock lock = std::move(held).value();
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
      lock.release();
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

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "node" && argc >= 4) return run_node(argv[2], argv[3], argc > 4 ? argv[4] : "");
  if (what == "prompt") return run_prompt();
  if (what == "up-held" && argc >= 3) return run_held_up(argv[2]);
  std::fprintf(stderr, "usage: zev_cli_child node <node_dir> <mode> [reply] | prompt | up-held <state_dir>\n");
  return 2;
}
