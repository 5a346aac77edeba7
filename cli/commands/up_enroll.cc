/*
 * Checks the enrollment settings given on the command line and picks the one port number that UDP
 * and TCP will share. The settings come first and create nothing: the only file system access is a
 * stat of the ledger directory. The port is then taken from the bind address, the stored value or
 * a bounded search, in that order. A searched port comes back with its two sockets still open, so
 * the number stays reserved until the caller hands them on.
 */
#include "cli/commands/up_enroll.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/enrollment/host_port.h"
#include "core/enrollment/invite_record.h"
#include "platform/file_ops.h"
#include "platform/random.h"

namespace zev {

Result<EnrollOptions, CliError> enroll_options(const std::string& state_root,
                                               const std::string& profile_name,
                                               const UpArgs& args,
                                               const std::optional<std::string>& profile_relay) {
  EnrollOptions o;
  if (args.public_addr) {
    auto parsed = parse_host_port(*args.public_addr);
    if (!parsed) {
      return err(cli_error("--public-addr: " + std::string(message(parsed.error())), kExitUsage));
    }
    o.public_addr = std::move(parsed).value();
  }
  // --no-relay beats both sources, so a malformed relay is not even parsed then. Otherwise --relay
  // beats the profile's relay, and a bad profile value is also reported under "--relay:".
  const std::optional<std::string> relay =
      args.no_relay ? std::nullopt : (args.relay ? args.relay : profile_relay);
  if (relay) {
    auto parsed = parse_host_port(*relay);
    if (!parsed) return err(cli_error("--relay: " + std::string(message(parsed.error())), kExitUsage));
    o.relay = std::move(parsed).value();
  }
  if (args.ledger) {
    // stat follows symbolic links, so a link to a directory is accepted. Every stat failure, not
    // just a missing path, gives the same refusal.
    struct stat st {};
    if (::stat(args.ledger->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return err(cli_error("no enrollment ledger at " + *args.ledger +
                               "; run `zev-edev enrollment init` or omit --ledger",
                           kExitUsage));
    }
    o.ledger_dir = *args.ledger;
  }
  // The profile name passes the same check as an explicit name, so a profile called "my node" is
  // refused with the --domain-name message because of its space.
  o.domain_name = args.domain_name.value_or(profile_name);
  if (!valid_trust_domain_name(o.domain_name)) {
    return err(cli_error("--domain-name must be 1-64 characters of [A-Za-z0-9._-]", kExitUsage));
  }
  o.default_ledger_dir = state_root + "/ledger";
  o.issuer_identity = args.issuer_identity;
  o.port_mapping = !args.no_port_mapping;
  o.channel_grants = args.channel_grants;
  return o;
}

}  // namespace zev

namespace zev {
namespace {

constexpr int kEnrollPortAttempts = 64;

uint16_t random_high_port() {
  // Fourteen random bits go under two fixed top bits, which keeps the result in 49152-65535 and
  // never 0. Bytes 0xFF, 0x01 give 0xC000 | 0x3F00 | 0x01 = 0xFF01, port 65281.
  ByteArray<2> b{};
  random_bytes(b, "operating-system CSPRNG unavailable");
  return static_cast<uint16_t>(0xC000 | ((b[0] & 0x3F) << 8) | b[1]);
}

}  // namespace

EnrollPortProbe system_enroll_port_probe() {
  return [](const SocketAddr& candidate) -> Result<std::optional<HeldEnrollPort>, std::string> {
    sockaddr_storage ss{};
    socklen_t len = candidate.to_sockaddr(ss);
    const int family = candidate.is_v6() ? AF_INET6 : AF_INET;
    HeldEnrollPort held;
    held.udp = UniqueFd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0), default_file_ops());
    if (!held.udp.valid() || ::bind(held.udp.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      return std::optional<HeldEnrollPort>();
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    if (::getsockname(held.udp.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
      return err(errno_text(errno));
    }
    auto got = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&bound), bound_len);
    if (!got) return err(std::string("unreadable local address"));
    // For candidate port 0 the system picked the number during the UDP bind. TCP has to ask for
    // that number; repeating 0 would get it an unrelated port.
    SocketAddr tcp_at = candidate;
    tcp_at.port = got->port;
    len = tcp_at.to_sockaddr(ss);
    held.tcp = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0), default_file_ops());
    // The same options as a listener the responder binds itself.
    const int on = 1;
    // Listening is part of the test: on Linux two SO_REUSEADDR sockets can both bind a port while
    // neither listens, and the conflict shows only in listen.
    if (!held.tcp.valid() ||
        ::setsockopt(held.tcp.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(held.tcp.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(held.tcp.get(), SOMAXCONN) != 0) {
      return std::optional<HeldEnrollPort>();
    }
    held.port = got->port;
    return std::optional<HeldEnrollPort>(std::move(held));
  };
}

Result<EnrollPort, CliError> enroll_port(const SocketAddr& bind, std::optional<uint16_t> stored,
                                         const EnrollPortProbe& probe,
                                         const std::function<uint16_t()>& draw) {
  if (bind.port != 0) return EnrollPort{bind.port, false};
  if (stored && *stored != 0) return EnrollPort{*stored, false};
  for (int attempt = 1; attempt <= kEnrollPortAttempts; ++attempt) {
    SocketAddr candidate = bind;
    // If the system offers 50000 for UDP but TCP 50000 is taken, the probe returns empty and
    // attempt 2 draws a number instead, say 0xC123 = 49443.
    candidate.port = attempt == 1 ? 0 : (draw ? draw() : random_high_port());
    auto held = probe(candidate);
    if (!held) return err(cli_error("choose enrollment port: " + held.error(), kExitFailure));
    if (*held) {
      const uint16_t port = (*held)->port;
      return EnrollPort{port, true, std::move(*held)};
    }
  }
  return err(cli_error("could not find a port free for both UDP and TCP; pass --bind",
                       kExitFailure));
}

}  // namespace zev
