// Why a wrapped server could not be started, refreshed or withdrawn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adapters/mcp/wrap/stdio_child.h"

namespace zev::mcp {

// More tools than one announcement can carry: each bridged tool puts two
// tags (its id and its service) of at least four bytes each into an
// announcement of at most 8104 bytes. A longer listing is refused before
// any of it is bridged.
inline constexpr size_t kMaxBridgedTools = 1013;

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
    StartTimeout,
    TooManyTools,
  };
  Kind kind = Kind::Announce;
  StdioError stdio;               // Stdio
  std::string text;               // Announce, Serve, Catalog; RollbackFailed: the first error
  std::string service;            // Serve
  std::string rollback_text;      // RollbackFailed
  size_t count = 0;               // PricedWithoutGate, TooManyTools; StartTimeout: lines dropped
  std::string phase;              // StartTimeout: the request left unanswered
  uint64_t seconds = 0;           // StartTimeout
  std::vector<std::string> keys;  // UnknownPricingKeys

  static WrapError of_stdio(StdioError e);
  static WrapError of(Kind kind, std::string text = {});
  static WrapError serve(std::string service, std::string text);
  // A rollback's publication failed after `first`.
  static WrapError rollback_failed(const WrapError& first, const WrapError& rollback);
  // `command` did not answer `phase` within `seconds`; it wrote `dropped`
  // lines that were dropped.
  static WrapError start_timeout(std::string command, std::string phase, uint64_t seconds, uint64_t dropped);

  std::string message() const;
};

}  // namespace zev::mcp
