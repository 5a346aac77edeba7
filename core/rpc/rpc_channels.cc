/*
 * Derives a service's channel names and capability tag by plain concatenation; only the channel
 * names then pass through ChannelName::create, whose refusal goes back to the caller.
 */
#include "core/rpc/rpc_channels.h"

#include <cstdio>

namespace zev {

Result<ChannelName, ChannelNameError> rpc_request_channel(std::string_view service) {
  return ChannelName::create(std::string(service) + ".requests");
}

std::string rpc_reply_channel_text(std::string_view service, OriginHash caller) {
  // Sixteen zero-padded digits and the terminating NUL: caller 0xab gives "00000000000000ab".
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(caller));
  return std::string(service) + ".replies." + hex;
}

Result<ChannelName, ChannelNameError> rpc_reply_channel(std::string_view service,
                                                        OriginHash caller) {
  return ChannelName::create(rpc_reply_channel_text(service, caller));
}

std::string rpc_service_tag(std::string_view service) { return "zrpc:" + std::string(service); }

}  // namespace zev
