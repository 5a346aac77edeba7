// One enrollment session on loopback (connect, Noise NK handshake, the
// signed request, the answer carrying a bundle) beside a TLS 1.3 handshake
// with one request and answer of the same sizes through OpenSSL, taken in
// turns within each iteration so both see the same load. Iteration time is
// the session's; `ratio` is session time over TLS time, summed over the run.
//
// The responder's judgement checks the device's proof and answers as the
// recovery path does (reissued, the kept bundle): no ledger write.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "bench/bench_smoke.h"
#include "bench/bench_support.h"
#include "core/channels/token_chain.h"
#include "core/enrollment/invite_record.h"
#include "core/enrollment/redemption_intent.h"
#include "core/enrollment/trust_domain.h"
#include "platform/as_tuple.h"
#include "platform/async_semaphore.h"
#include "platform/runtime.h"
#include "sdk/enrollment/session.h"

namespace {

using namespace zev;
using asio::ip::tcp;
using Steady = std::chrono::steady_clock;

// Both servers live in this process and are built once, before the timed loop. NoiseSide mints an
// invite, binds an acceptor and runs its accept loop on the same runtime that later drives the
// client call. TlsSide uses blocking sockets, with its server on a separate thread and its client
// on the benchmark's thread. NoiseSide has to be built first, because its encoded request size,
// with the encoded answer size, sets how many bytes the TLS exchange carries.
constexpr size_t kBundleSize = 700;  // about what a mesh-only bundle encodes to

ByteArray<32> filled(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// The responder: an accept loop serving one session per connection.
struct NoiseSide {
  // Declared first so that it is destroyed last: the acceptor below is tied to an executor of this
  // runtime.
  std::unique_ptr<Runtime> rt = bench_runtime(2);
  std::shared_ptr<EnrollmentService> service = std::make_shared<EnrollmentService>();
  std::shared_ptr<AsyncSemaphore> permits = std::make_shared<AsyncSemaphore>(256);
  std::unique_ptr<tcp::acceptor> acceptor;
  EntityKeypair issuer = EntityKeypair::from_secret(filled(0x11));
  EntityKeypair device = EntityKeypair::from_secret(filled(0x22));
  std::optional<InviteRecord> invite;
  std::optional<RedemptionIntent> intent;
  uint16_t port = 0;

  NoiseSide() {
    // Set before the invite is built, since the invite's responder key is derived from this
    // secret.
    service->static_secret = SecretBytes<32>(std::span<const uint8_t, 32>(filled(0x44)));
    const Bytes bundle(kBundleSize, 0xb0);
    // The bundle is captured by value because the judge outlives the constructor. Undecodable
    // input and a bad signature get the same refusal, InvalidProof.
    service->judge = [bundle](const noise::Hash& binding, ByteSpan plain) {
      auto refused = EnrollmentResponse::refused(EnrollmentRefusal::InvalidProof);
      auto req = EnrollmentRequest::decode(plain);
      if (!req) return refused;
      auto inv = InviteRecord::decode(req->invite);
      auto in = RedemptionIntent::decode(req->intent);
      if (!inv.ok() || !in.ok()) return refused;
      // The signed message is rebuilt from this session's binding, the invite digest, the device
      // and the intent digest, so a signature made over a different binding fails to verify.
      const auto proof =
          enrollment_proof_message(binding, invite_digest(*inv), in->device, in->digest());
      if (!in->device.verify(proof, req->signature).ok()) return refused;
      ByteArray<16> id{};
      return EnrollmentResponse::accepted(id, true, bundle);
    };
    InviteTerms t;
    t.trust_domain = "bench.lab";
    t.trust_domain_id = bootstrap_trust_domain_digest(filled(0x77));
    // This port need not match the listener: session() gives its connector the port that was
    // really bound.
    t.direct_endpoint = "127.0.0.1:4100";
    // In Noise NK the client knows the responder's static key beforehand, so the invite must carry
    // the public half of the service's secret or the handshake fails.
    t.responder_key = noise::keypair_from_secret(service->static_secret).public_key;
    const uint64_t now = unix_secs(std::chrono::system_clock::now());
    t.issued_at = now - 60;
    t.expires_at = now + 86400;
    t.relations = {InviteRelation::Zori};
    invite = InviteRecord::mint(t, issuer).value();
    intent = RedemptionIntent::for_invite(*invite, device.entity_id()).value();
    // The acceptor is made inside a coroutine to pick up the runtime's executor. Port 0 lets the
    // system choose a free port, and block_on waits until that port is known.
    auto bind = [this]() -> asio::awaitable<uint16_t> {
      auto ex = co_await asio::this_coro::executor;
      acceptor = std::make_unique<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      co_return acceptor->local_endpoint().port();
    };
    port = rt->block_on(bind()).value();
    auto loop = [this]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, s] = co_await acceptor->async_accept(kAsTuple);
        // Closing the acceptor in the destructor completes the pending accept with an error, which
        // ends this loop.
        if (ec) co_return;
        std::optional<SemaphorePermit> permit = permits->try_acquire();
        // With no permit left, the accepted socket goes out of scope here, which closes the
        // connection.
        if (!permit) continue;
        spawn(serve_enrollment_session(std::move(s), std::move(*permit), service));
      }
    };
    spawn(*rt, loop).detach();
  }
  ~NoiseSide() {
    // The close has to run before the runtime is stopped, since block_on needs it running.
    auto close = [this]() -> asio::awaitable<void> {
      acceptor->close();
      co_return;
    };
    (void)rt->block_on(close());
    rt->stop();
  }
  // Only the length matters, so a blank signature will do. This is the encoded request before
  // encryption; Noise and TLS each add their own overhead on top.
  size_t request_size() const {
    return EnrollmentRequest::encode(invite->raw, intent->encode(), Signature{}).size();
  }
  bool session() {
    auto call = [this]() {
      return redeem_enrollment(*invite, *intent, device, std::chrono::seconds(30),
                               direct_enrollment_connector(SocketAddr::v4({127, 0, 0, 1}, port)),
                               SystemClock::instance());
    };
    auto r = rt->block_on(call());
    // Three layers are checked: the task finished, the redemption returned a response, and that
    // response is an acceptance. A refusal passes the first two.
    return r.ok() && r->ok() && r->value().kind == EnrollmentResponse::Kind::Accepted;
  }
};

// TLS 1.3 with an Ed25519 certificate and X25519 key exchange, no tickets:
// every connection is a full handshake. The server answers one request of
// `request` bytes with `answer` bytes, on a thread of its own.
struct TlsSide {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
  int listener = -1;
  uint16_t port = 0;
  size_t request = 0;
  size_t answer = 0;
  // Atomic because the destructor writes it while the serving thread reads it.
  std::atomic<bool> stopping{false};
  std::thread thread;

  TlsSide(size_t request_bytes, size_t answer_bytes) : request(request_bytes), answer(answer_bytes) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    X509* cert = X509_new();
    // X.509 versions are encoded from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Ed25519 does its own hashing, so the digest argument must be null.
    X509_sign(cert, key, nullptr);
    server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(server, TLS1_3_VERSION);
    SSL_CTX_use_certificate(server, cert);
    SSL_CTX_use_PrivateKey(server, key);
    SSL_CTX_set_num_tickets(server, 0);
    SSL_CTX_set_session_cache_mode(server, SSL_SESS_CACHE_OFF);
    SSL_CTX_set1_groups_list(server, "X25519");
    client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(client, TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_OFF);
    SSL_CTX_set1_groups_list(client, "X25519");
    // The server context holds its own references to the certificate and key, so these can be
    // released.
    X509_free(cert);
    EVP_PKEY_free(key);

    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 64);
    // The address was bound with port 0, so the chosen port has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Started last, because serve() reads the context, the listener and both sizes. A client
    // connecting before the first accept waits in the listen backlog.
    thread = std::thread([this] { serve(); });
  }
  ~TlsSide() {
    // The flag is set before the shutdown, so that when the blocked accept returns an error the
    // loop sees it and exits.
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    // Joined before the listener is closed and the contexts are freed, as the thread uses them
    // until it ends.
    thread.join();
    ::close(listener);
    SSL_CTX_free(server);
    SSL_CTX_free(client);
  }
  // SSL_read may return fewer bytes than asked for, so it is repeated until n have arrived. A
  // close or error before that gives false.
  static bool read_all(SSL* ssl, size_t n) {
    std::vector<uint8_t> buf(n);
    size_t got = 0;
    while (got < n) {
      const int r = SSL_read(ssl, buf.data() + got, static_cast<int>(n - got));
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void serve() {
    const std::vector<uint8_t> reply(answer, 0xb0);
    while (!stopping) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      SSL* ssl = SSL_new(server);
      SSL_set_fd(ssl, fd);
      // A failed handshake or a short request drops only this connection; the loop goes on to the
      // next.
      if (SSL_accept(ssl) == 1 && read_all(ssl, request)) {
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      }
      // SSL_set_fd does not hand over the descriptor, so it is closed separately.
      SSL_free(ssl);
      ::close(fd);
    }
  }
  bool exchange() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without this, Nagle's algorithm could hold the small request back until earlier handshake
    // bytes are acknowledged, adding delay to the TLS time.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    SSL* ssl = SSL_new(client);
    SSL_set_fd(ssl, fd);
    const std::vector<uint8_t> ask(request, 0x5a);
    // The chain stops at the first failure, yet the cleanup below runs either way.
    ok = ok && SSL_connect(ssl) == 1 &&
         SSL_write(ssl, ask.data(), static_cast<int>(ask.size())) == static_cast<int>(ask.size()) &&
         read_all(ssl, answer);
    SSL_free(ssl);
    ::close(fd);
    return ok;
  }
};

void BM_EnrollmentSessionBesideTls13(benchmark::State& state) {
  NoiseSide noise_side;
  // Encoded in the same shape as the judge's answer, so it counts the fields around the bundle
  // too.
  const size_t answer =
      EnrollmentResponse::accepted(ByteArray<16>{}, true, Bytes(kBundleSize, 0xb0)).encode().size();
  TlsSide tls(noise_side.request_size(), answer);
  double session_secs = 0;
  double tls_secs = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    const bool redeemed = noise_side.session();
    const auto t1 = Steady::now();
    const bool exchanged = tls.exchange();
    const auto t2 = Steady::now();
    // Results are checked after the last clock reading, so a failed round adds nothing to the
    // sums.
    if (!redeemed) return state.SkipWithError("enrollment session failed");
    if (!exchanged) return state.SkipWithError("TLS exchange failed");
    const double session = std::chrono::duration<double>(t1 - t0).count();
    session_secs += session;
    tls_secs += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(session);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["session_us"] = 1e6 * session_secs / n;
  state.counters["tls13_us"] = 1e6 * tls_secs / n;
  // A ratio of sums, not a mean of ratios: rounds of 1 ms against 1 ms and 3 ms against 1 ms give
  // 4/2 = 2. Above 1, the enrollment session is the slower.
  state.counters["ratio"] = session_secs / tls_secs;
}

// Manual time reports only what SetIterationTime receives, which keeps the TLS half out of the
// iteration time.
BENCHMARK(BM_EnrollmentSessionBesideTls13)
    ->Iterations(zev::full_or_smoke<int64_t>(400, 1))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
