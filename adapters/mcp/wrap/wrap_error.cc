/*
 * Builds errors by kind and turns them into the text shown to the user. The factories fill the
 * fields their kind needs, and message() switches on the kind to read them back, so a new kind
 * needs a case there and its fields set by whoever creates it.
 */
#include "adapters/mcp/wrap/wrap_error.h"

#include "core/capabilities/strict_json.h"

namespace zev::mcp {

WrapError WrapError::of_stdio(StdioError e) {
  WrapError w;
  w.kind = Kind::Stdio;
  w.stdio = std::move(e);
  return w;
}

// The kinds that report a count or a list of keys are completed by the caller after this returns;
// until then message() would show 0 or an empty list.
WrapError WrapError::of(Kind kind, std::string text) {
  WrapError w;
  w.kind = kind;
  w.text = std::move(text);
  return w;
}

WrapError WrapError::serve(std::string service, std::string text) {
  WrapError w;
  w.kind = Kind::Serve;
  w.service = std::move(service);
  w.text = std::move(text);
  return w;
}

// Both errors are flattened to text, since a WrapError cannot contain another by value. Their
// kinds are lost, and callers see only RollbackFailed.
WrapError WrapError::rollback_failed(const WrapError& first, const WrapError& rollback) {
  WrapError w;
  w.kind = Kind::RollbackFailed;
  w.text = first.message();
  w.rollback_text = rollback.message();
  return w;
}

WrapError WrapError::start_timeout(std::string command, std::string phase, uint64_t seconds, uint64_t dropped) {
  WrapError w;
  w.kind = Kind::StartTimeout;
  // The general fields are reused here: text carries the command and count the dropped lines.
  w.text = std::move(command);
  w.phase = std::move(phase);
  w.seconds = seconds;
  w.count = dropped;
  return w;
}

std::string WrapError::message() const {
  std::string out;
  switch (kind) {
    case Kind::Stdio:
      out = "wrapped MCP server error: ";
      out += stdio.message();
      return out;
    case Kind::Credential:
      return "credential classification: --no-credentials lowers the credential status; pass --force to confirm";
    case Kind::Announce:
      out = "capability announce failed: ";
      out += text;
      return out;
    case Kind::Serve:
      out = "serving tool ";
      out += service;
      out += " failed: ";
      out += text;
      return out;
    case Kind::Catalog:
      out = "describe catalog build failed: ";
      out += text;
      return out;
    case Kind::PricedWithoutGate:
      out = "config prices ";
      out += std::to_string(count);
      // The escaped bytes are a UTF-8 dash. The space after them matters: a hex digit there would
      // be read as part of the last escape.
      out += " tool(s) but has no payment_admission gate \xE2\x80\x94 a priced tool cannot serve without payment verification";
      return out;
    case Kind::UnknownPricingKeys: {
      out = "pricing keys matched no discovered tool: [";
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i != 0) out += ", ";
        // The JSON writer keeps odd characters in a key from blurring where one key ends and the
        // next begins.
        append_json_string(out, keys[i]);
      }
      out += "] \xE2\x80\x94 price a tool by its wrapped name (not its sanitized channel id), and check for typos/renames";
      return out;
    }
    case Kind::PricingMismatch:
      return "pricing maps disagree between LoweringContext.pricing and WrapConfig.pricing \xE2\x80\x94 supply one "
             "source of truth (or identical maps)";
    case Kind::RollbackFailed:
      out = text;
      out += "; ALSO failed to roll back the announcement (the mesh may still advertise stale tools): ";
      out += rollback_text;
      return out;
    case Kind::StartTimeout:
      out = "the wrapped MCP server `";
      out += text;
      out += "` did not answer ";
      out += phase;
      out += " within " + std::to_string(seconds) + "s; it wrote " + std::to_string(count) +
             (count == 1 ? " line" : " lines") +
             " that were dropped (not JSON-RPC, not UTF-8 or over 32 MiB). It was stopped; pass --timeout for a longer "
             "start";
      return out;
    case Kind::TooManyTools:
      out = "the wrapped MCP server lists " + std::to_string(count) + " tools; one announcement holds at most " +
            std::to_string(kMaxBridgedTools) + ", so none was published";
      return out;
  }
  // Reached only for a kind outside the enumerators, and gives an empty text.
  return out;
}

}  // namespace zev::mcp
