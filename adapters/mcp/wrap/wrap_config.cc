/*
 * Fills in the client's name and version and admits one origin; the other settings keep their
 * declared defaults.
 */
#include "adapters/mcp/wrap/wrap_config.h"

namespace zev::mcp {

WrapConfig WrapConfig::make(std::string client_name, std::string client_version, OriginHash origin) {
  WrapConfig c;
  c.client_name = std::move(client_name);
  c.client_version = std::move(client_version);
  c.allowed_origins.insert(origin);
  return c;
}

}  // namespace zev::mcp
