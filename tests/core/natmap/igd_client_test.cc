/*
 * Checks the IGD client's local decisions, so no gateway has to answer. Result codes go through
 * igd_add_failure and port_map_error to become mapper error texts, igd_add_port has to refuse bad
 * requests itself, and the random port range and service type are tested directly.
 */
#include "core/natmap/igd_client.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(IgdClientTest, AddFailuresBecomeTheMapperErrors) {
  // Known UPnP codes turn into a refusal with a fixed word, while 402 and the library's negative
  // -3 become transport errors that keep the number in parentheses.
  struct Case {
    int code;
    const char* message;
  } cases[] = {
      {606, "refused: action-not-authorized"},
      {718, "refused: external-port-in-use"},
      {725, "refused: only-permanent-leases-supported"},
      {728, "refused: no-ports-available"},
      {402, "transport: IGD request: Invalid Args (402)"},
      {-3, "transport: IGD request: Miniupnpc HTTP error (-3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(igd_add_failure(c.code).port_map_error().message(), c.message);
  }
  const IgdAddFailure zero{IgdAddFailure::Kind::ZeroPort, {}};
  EXPECT_EQ(zero.port_map_error().message(), "transport: zero port invalid");
  const IgdAddFailure long_desc{IgdAddFailure::Kind::DescriptionTooLong, {}};
  EXPECT_EQ(long_desc.port_map_error().message(), "transport: description too long");
}

TEST(IgdClientTest, RefusesBeforeSendingAnything) {
  // No gateway behind these URLs: a request would fail as Request, not these.
  IgdGateway gw{"http://127.0.0.1:9/ctl", "urn:schemas-upnp-org:service:WANIPConnection:1", ""};
  IgdAddRequest req{false, "10.0.0.2", 0, 60, "skavrelin-mesh"};
  auto zero = igd_add_port(gw, req, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().kind, IgdAddFailure::Kind::ZeroPort);
  // The port is repaired first, or ZeroPort could still be the kind reported. One byte past the
  // limit is the shortest description that must be refused.
  req.internal_port = 4000;
  req.description = std::string(kIgdMaxDescription + 1, 'd');
  auto long_desc = igd_add_port(gw, req, 0);
  ASSERT_FALSE(long_desc.ok());
  EXPECT_EQ(long_desc.error().kind, IgdAddFailure::Kind::DescriptionTooLong);
}

TEST(IgdClientTest, RandomPortsStayInTheRange) {
  // Both bounds are inclusive, and a failed draw ends the test at once.
  for (int i = 0; i < 2000; ++i) {
    const uint16_t p = igd_random_port();
    ASSERT_GE(p, kIgdRandomPortLow);
    ASSERT_LE(p, kIgdRandomPortHigh);
  }
  EXPECT_TRUE((IgdGateway{"", std::string(kWanIpConnection2), ""}.offers_add_any_port()));
  EXPECT_FALSE((IgdGateway{"", "urn:schemas-upnp-org:service:WANIPConnection:1", ""}.offers_add_any_port()));
  EXPECT_FALSE((IgdGateway{"", "urn:schemas-upnp-org:service:WANPPPConnection:1", ""}.offers_add_any_port()));
}

}  // namespace
}  // namespace zev
