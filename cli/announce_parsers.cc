/*
 * Turns command-line id and tag strings into typed values, answering a bad one with a usage-exit
 * error that quotes the input. Subnet and group ids share one fixed-width hex reader, while node
 * ids go through the general u64 parser. The list forms run the single-value parser over the
 * elements in order and pass its error on unchanged. Tags are checked while the capability set is
 * being filled, so a set comes back only when the whole list passed.
 */
#include "cli/announce_parsers.h"

#include "cli/parsers.h"
#include "core/capabilities/capability_tag.h"
#include "platform/debug_quote.h"
#include "platform/hex.h"
#include "platform/utf8.h"

namespace zev {

namespace {

// `digits` hex digits of either case after an optional exact `prefix`.
template <size_t N>
std::optional<ByteArray<N>> prefixed_hex(std::string_view text, std::string_view prefix) {
  // Trimming comes before the prefix test, so blanks around the whole text are dropped, but one
  // between prefix and digits stays and spoils the length or the decoding.
  std::string_view t = trim_unicode(text);
  if (t.starts_with(prefix)) t.remove_prefix(prefix.size());
  // N counts bytes: for N = 16 exactly 32 characters must be left once the prefix is gone.
  if (t.size() != 2 * N) return std::nullopt;
  auto bytes = hex_decode_array<N>(t);
  if (!bytes.ok()) return std::nullopt;
  return bytes.value();
}

template <class T, class F>
Result<std::vector<T>, CliError> parse_each(const std::vector<std::string>& values, F parse_one) {
  std::vector<T> out;
  out.reserve(values.size());
  for (const std::string& v : values) {
    // A failed parse returns from here, and the values gathered so far are dropped with `out`.
    ZEV_TRY_ASSIGN(T one, parse_one(v));
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace

Result<uint64_t, CliError> parse_node_id(std::string_view text) {
  auto id = parse_u64_dec_or_hex(text);
  if (!id.ok()) {
    return err(cli_error("node id " + debug_quote(text) + " must be decimal or `0x`-prefixed hex (u64)", kExitUsage));
  }
  return id.value();
}

Result<ByteArray<16>, CliError> parse_subnet_id(std::string_view text) {
  auto id = prefixed_hex<16>(text, "subnet:");
  if (!id) {
    return err(cli_error("subnet id " + debug_quote(text) +
                             " must be 32 hex characters (16 bytes), optionally prefixed with `subnet:`",
                         kExitUsage));
  }
  return *id;
}

Result<ByteArray<32>, CliError> parse_group_id(std::string_view text) {
  auto id = prefixed_hex<32>(text, "group:");
  if (!id) {
    return err(cli_error("group id " + debug_quote(text) +
                             " must be 64 hex characters (32 bytes), optionally prefixed with `group:`",
                         kExitUsage));
  }
  return *id;
}

Result<std::vector<uint64_t>, CliError> parse_node_ids(const std::vector<std::string>& values) {
  return parse_each<uint64_t>(values, [](const std::string& v) { return parse_node_id(v); });
}

Result<std::vector<ByteArray<16>>, CliError> parse_subnet_ids(const std::vector<std::string>& values) {
  return parse_each<ByteArray<16>>(values, [](const std::string& v) { return parse_subnet_id(v); });
}

Result<std::vector<ByteArray<32>>, CliError> parse_group_ids(const std::vector<std::string>& values) {
  return parse_each<ByteArray<32>>(values, [](const std::string& v) { return parse_group_id(v); });
}

Result<CapabilitySet, CliError> check_reserved_tags(const std::vector<std::string>& tags) {
  CapabilitySet set;
  for (const std::string& tag : tags) {
    if (tag.empty()) {
      return err(cli_error("tag " + debug_quote(tag) + " rejected: capability tag must be non-empty.", kExitUsage));
    }
    if (auto prefix = reserved_prefix(tag)) {
      std::string listed;
      for (std::string_view p : kReservedPrefixes) {
        // The separator closes one backquote and opens the next, and the message below supplies
        // the outer pair: prefixes a and b come out as `a` / `b`.
        if (!listed.empty()) listed += "` / `";
        listed += p;
      }
      return err(cli_error("tag " + debug_quote(tag) + " rejected: tag " + debug_quote(tag) +
                               " starts with reserved prefix " + debug_quote(*prefix) +
                               "; user code cannot emit reserved-prefix tags. Reserved prefixes (`" + listed +
                               "`) cannot be set here; scope needs the SDK builders (with_tenant_scope / "
                               "with_region_scope / with_subnet_local_scope).",
                           kExitUsage));
    }
    set.add_tag(tag);
  }
  return set;
}

}  // namespace zev
