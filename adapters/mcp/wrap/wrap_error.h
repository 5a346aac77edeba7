// Why a wrapped server could not be started, refreshed or withdrawn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adapters/mcp/wrap/stdio_child.h"

namespace zev::mcp {

struct WrapError {
  enum class Kind : uint8_t {
    Stdio,
    Credential,
    Announce,
    Serve,
    Catalog,
    PricedWithoutGate,
    UnknownPricingKeys,
    PricingMismatch,
    RollbackFailed,
  };
  Kind kind = Kind::Announce;
  StdioError stdio;               // Stdio
  std::string text;               // Announce, Serve, Catalog; RollbackFailed: the first error
  std::string service;            // Serve
  std::string rollback_text;      // RollbackFailed
  size_t count = 0;               // PricedWithoutGate
  std::vector<std::string> keys;  // UnknownPricingKeys

  static WrapError of_stdio(StdioError e);
  static WrapError of(Kind kind, std::string text = {});
  static WrapError serve(std::string service, std::string text);
  // A rollback's publication failed after `first`.
  static WrapError rollback_failed(const WrapError& first, const WrapError& rollback);

  std::string message() const;
};

}  // namespace zev::mcp
