#include "core/zori/transport_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/zori/egress/transport.h"
#include "core/zori/transport.h"

namespace zev {
namespace {

using namespace std::chrono_literals;

// The texts a failed send prints; the deadline
// bounded sends and the control sends show them as the Connection variant.
TEST(TransportError, Texts) {
  const PeerAddr relayed = PeerAddr::relayed(SocketAddr::v4({10, 0, 0, 1}, 4000), 7);
  const PeerAddr udp = PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, 9000));
  struct Case {
    TransportError error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {TransportError::io(relay_tunnel_closed_error()), "send failed: relay tunnel closed"},
      {TransportError::io(std::make_error_code(std::errc::network_unreachable)),
       "send failed: Network is unreachable"},
      {TransportError::deadline_passed(relayed, 5s),
       "send to relay:10.0.0.1:4000#7 exceeded the 5s datagram deadline"},
      {TransportError::deadline_passed(udp, 1500ms),
       "send to 127.0.0.1:9000 exceeded the 1.5s datagram deadline"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    const AdapterError a = c.error.to_adapter_error();
    EXPECT_EQ(a.kind, AdapterError::Kind::Connection);
    EXPECT_EQ(a.message(), "connection error: " + c.message);
  }
}

TEST(TransportError, KindsAndWouldBlock) {
  const TransportError full =
      TransportError::io(std::make_error_code(std::errc::operation_would_block));
  EXPECT_EQ(full.kind(), TransportError::Kind::Io);
  EXPECT_TRUE(full.would_block());
  // The socket's own EAGAIN, as the system reports it.
  EXPECT_TRUE(TransportError::io(std::error_code(EAGAIN, std::system_category())).would_block());
  EXPECT_FALSE(TransportError::io(relay_tunnel_closed_error()).would_block());
  const TransportError late =
      TransportError::deadline_passed(PeerAddr::udp(SocketAddr::v4_loopback(1)), 5s);
  EXPECT_EQ(late.kind(), TransportError::Kind::Deadline);
  EXPECT_FALSE(late.code());
  EXPECT_FALSE(late.would_block());
}

// The handshake's "send failed: {}" shows an operating-system error with its
// number, as the socket's bind errors do; a closed relay tunnel is its text.
TEST(TransportError, OsErrorText) {
  EXPECT_EQ(os_error_text(std::error_code(ECONNREFUSED, std::system_category())),
            "Connection refused (os error 111)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::bad_file_descriptor)),
            "Bad file descriptor (os error 9)");
  EXPECT_EQ(os_error_text(relay_tunnel_closed_error()), "relay tunnel closed");
}

}  // namespace
}  // namespace zev
