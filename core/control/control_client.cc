/*
 * Sends one request to a running node over a loopback connection and returns its JSON reply.
 * control_request reads the port and secret from the control file, refuses an oversized request,
 * then runs request_once until it gives a final result. Each attempt opens a new connection, and
 * both sides prove they know the secret before the request leaves. Attempts share one deadline for
 * reaching the node, and only a handshake cut off by a closed connection is tried again.
 */
#include "core/control/control_client.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/control/control_frame.h"
#include "core/control/control_socket.h"
#include "platform/hex.h"
#include "platform/random.h"

namespace zev {
namespace {

ControlError fail(ControlError::Kind kind) { return ControlError{kind, 0}; }

// A timed-out step is Unreachable whatever the step; otherwise the step's kind.
ControlError step_error(const ControlIoError& e, ControlError::Kind kind) {
  if (e.kind == ControlIoError::Kind::TimedOut) return fail(ControlError::Kind::Unreachable);
  return fail(kind);
}

}  // namespace

std::string ControlError::message() const {
  switch (kind) {
    case Kind::NoControlFile: return "no running node found for this state directory";
    case Kind::Unreachable: return "the node's control endpoint is unreachable";
    case Kind::Unauthenticated: return "the node's control endpoint did not authenticate";
    case Kind::Protocol: return "the control exchange failed";
    case Kind::RequestTooLarge:
      return "the control request is " + std::to_string(request_size) +
             " bytes; one control message holds at most " + std::to_string(kControlBodyMax);
    case Kind::NoReply: return "the node took the request but did not answer in time";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new kind lacks its text.
  return "the control exchange failed";
}

std::string_view ControlError::kind_name() const {
  switch (kind) {
    case Kind::NoControlFile: return "NoControlFile";
    case Kind::Unreachable: return "Unreachable";
    case Kind::Unauthenticated: return "Unauthenticated";
    case Kind::Protocol: return "Protocol";
    case Kind::RequestTooLarge: return "RequestTooLarge";
    case Kind::NoReply: return "NoReply";
  }
  return "Protocol";
}

namespace {

// Attempts at the handshake when the node cuts it before proving itself:
// with more connections waiting than it keeps, the node closes the oldest,
// and a fresh connection takes its turn again. Nothing was asked yet.
constexpr int kHandshakeAttempts = 16;

// A handshake step that ended with the connection closed under it.
bool cut_short(const ControlIoError& e) {
  // TimedOut is not among these: the deadline is shared by the attempts, so another try would have
  // no time left.
  return e.kind == ControlIoError::Kind::UnexpectedEof || e.kind == ControlIoError::Kind::Io ||
         e.kind == ControlIoError::Kind::WriteZero;
}

// Sets `cut` only for failures up to reading the node's proof, and never clears it, so the caller
// must pass it in as false. Later failures leave it alone, because the node may already have acted
// on the request and a second sending could repeat the operation.
Result<ControlReply, ControlError> request_once(const ControlFile& file, const ControlSecret& secret,
                                                std::chrono::steady_clock::time_point deadline,
                                                std::chrono::milliseconds reply_limit,
                                                const std::string& request_json, bool& cut) {
  using K = ControlError::Kind;
  ControlSocket sock(deadline);
  auto connected = sock.connect_loopback(file.port);
  if (!connected) return err(fail(K::Unreachable));

  // The challenge is a 4-byte tag followed by the node's 32-byte nonce. A wrong tag is final and
  // is not retried.
  uint8_t challenge[36];
  auto got = sock.read_exact(MutableByteSpan(challenge, 36));
  if (!got) {
    cut = cut_short(got.error());
    return err(step_error(got.error(), K::Unauthenticated));
  }
  if (std::memcmp(challenge, "RMCT", 4) != 0) return err(fail(K::Unauthenticated));
  ControlNonce sn;
  std::memcpy(sn.data(), challenge + 4, 32);

  ControlNonce cn;
  random_bytes(cn, "operating-system CSPRNG unavailable (os error {})");
  // Both proofs cover the same two nonces, each under its own side's label. The client's nonce is
  // new for every attempt, so a node proof from an earlier connection does not fit this one.
  auto client_proof = control_proof(secret, kControlClientLabel, sn, cn);
  uint8_t response[64];
  std::memcpy(response, cn.data(), 32);
  std::memcpy(response + 32, client_proof.data(), 32);
  auto sent = sock.write_all(ByteSpan(response, 64));
  if (!sent) {
    cut = cut_short(sent.error());
    return err(step_error(sent.error(), K::Unauthenticated));
  }

  ByteArray<32> server_proof;
  auto proof_read = sock.read_exact(server_proof);
  if (!proof_read) {
    cut = cut_short(proof_read.error());
    return err(step_error(proof_read.error(), K::Unauthenticated));
  }
  auto want = control_proof(secret, kControlNodeLabel, sn, cn);
  // The comparison takes constant time so that its duration does not tell how many leading bytes
  // matched. The request is written only after this check.
  if (!bytes_equal_ct(want, server_proof)) return err(fail(K::Unauthenticated));

  // The keys depend on both nonces, so each connection gets its own.
  ControlSession session = control_session_keys(secret, sn, cn);
  auto wrote = control_write_frame(sock, session, ControlDirection::ToNode, 0, as_bytes(request_json));
  if (!wrote) return err(step_error(wrote.error(), K::Protocol));
  // The node has the request: a reply that does not come in time is a slow
  // operation, not a node out of reach.
  sock.set_deadline(std::max(deadline, std::chrono::steady_clock::now() + reply_limit));
  auto body = control_read_frame(sock, session, ControlDirection::ToClient, 0);
  if (!body) {
    if (body.error().kind == ControlIoError::Kind::TimedOut) return err(fail(K::NoReply));
    return err(fail(K::Protocol));
  }
  std::string reply(as_chars(body->span()));
  if (!nlohmann::json::accept(reply)) {
    // The text is wiped before its memory is freed; a valid reply is moved to the caller instead.
    secure_wipe(reply.data(), reply.size());
    return err(fail(K::Protocol));
  }
  return ControlReply{file, std::move(reply)};
}

}  // namespace

Result<ControlReply, ControlError> control_request(const std::string& node_dir,
                                                   std::chrono::milliseconds limit,
                                                   const std::string& request_json) {
  // A reply limit of zero never extends the deadline, so the one limit covers the whole call.
  return control_request(node_dir, ControlLimits{limit, std::chrono::milliseconds{0}}, request_json);
}

Result<ControlReply, ControlError> control_request(const std::string& node_dir, ControlLimits limits,
                                                   const std::string& request_json) {
  using K = ControlError::Kind;
  auto file = ControlFile::read(node_dir);
  if (!file) return err(fail(K::NoControlFile));
  ControlSecret secret;
  // The length is checked first, so only 64 digits, which make 32 bytes, reach the decoder. A
  // malformed secret is reported like a missing control file.
  if (file->secret.size() != 64 || !hex_decode_into(file->secret, secret.mutable_span())) {
    return err(fail(K::NoControlFile));
  }
  if (request_json.size() > kControlBodyMax) {
    return err(ControlError{K::RequestTooLarge, request_json.size()});
  }

  // Set once, outside the loop, so 16 attempts together get no more time than a single one.
  const auto deadline = std::chrono::steady_clock::now() + limits.reach;
  for (int attempt = 1;; ++attempt) {
    bool cut = false;
    auto r = request_once(*file, secret, deadline, limits.reply, request_json, cut);
    // Stops on success, on a failure that is not a cut handshake, on the last attempt or once the
    // deadline has passed. The caller gets the last attempt's result, and the secret is wiped here
    // because each further attempt needs it.
    if (r.ok() || !cut || attempt == kHandshakeAttempts ||
        std::chrono::steady_clock::now() >= deadline) {
      secret.wipe();
      return r;
    }
  }
}

}  // namespace zev
