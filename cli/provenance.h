// The provenance report a command prints for --inspect-target: what it would
// act on and where each of its settings came from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "cli/config.h"
#include "cli/output/out_value.h"
#include "cli/output/output_format.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

struct ProvenanceTarget {
  std::string address;  // socket address as formatted
  uint64_t node_id = 0;
  std::string peer_key_fingerprint;
};

struct ProvenanceIdentity {
  std::string state;  // "configured", "unavailable", "unused"
  std::optional<std::string> fingerprint;
  std::optional<std::string> reason;
};

inline constexpr std::string_view kReasonRequiresIdentity = "execution requires a configured identity";
inline constexpr std::string_view kReasonEphemeral =
    "no configured identity; execution would generate an ephemeral identity";
inline constexpr std::string_view kReasonNoSigning = "this operation does not use a signing identity";

struct ProvenanceReport {
  // Set by commands after resolution; left out when absent.
  std::optional<std::string> destination_pattern;
  std::optional<std::string> subject_fingerprint;
  std::optional<std::string> store;
  std::optional<std::string> source;
  std::optional<std::string> destination;
  std::optional<uint64_t> provider_node_id;
  // Always written (target and bind as null when absent).
  std::string mode;
  std::optional<ProvenanceTarget> target;
  std::optional<std::string> bind;
  ProvenanceIdentity identity;
  std::map<std::string, std::string> provenance;  // written in ascending key order
  bool ignored_profile_remote_defaults = false;
  std::string authorization = "not_checked";
};

// Fields in their fixed order.
OutValue provenance_fields(const ProvenanceReport& r);

// A command that uses no mesh and no signing identity ("offline",
// "persistent_store").
ProvenanceReport offline_provenance_report(const Profile& profile, std::string_view mode);

// Adjusts a resolved scope for a wrapped server that listens locally.
void wrap_listen_provenance(ProvenanceReport& report, std::string_view bind, std::string_view bind_source,
                            std::string_view psk_source);

Status<CliError> write_target_inspection(const ProvenanceReport& report, std::optional<OutputFormat> format,
                                         OutputSink& out);

// The report of a command that generates a new key: the destination given,
// else `file_pattern` in the default directory (none: "pass --out"); the
// key's identity is not known before it runs (`identity_note` says so).
Status<CliError> keygen_target_inspection(const Profile& profile, const std::optional<std::string>& out_flag,
                                          const std::optional<std::string>& default_dir,
                                          std::string_view file_pattern, std::string_view identity_note,
                                          std::optional<OutputFormat> format, OutputSink& out);

}  // namespace zev
