// `zev-edev transfer`: content-addressed blobs and directory trees. The
// sending subcommands work on local files alone (a reference printed, the
// bytes optionally staged into a store a holder serves); the receiving ones
// attach to a holder and fetch by reference; ls, status and cancel look at
// a holder's own fetches.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/cli_error.h"
#include "cli/deadline.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/out_value.h"
#include "cli/output/output_format.h"
#include "cli/target.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

struct RecvBlobArgs {
  std::optional<uint64_t> from;
  std::string blob_ref;
  std::string out;
  std::optional<std::string> identity;
  uint64_t node = 1;
  RemoteAttachArgs attach;
};
struct SendBlobArgs {
  bool inspect_target = false;
  std::string path;
  std::optional<std::string> store;
};
struct RecvDirArgs {
  std::optional<uint64_t> from;
  std::string remote_ref;
  std::string out;
  uint64_t concurrency = 0;
  std::optional<std::string> identity;
  uint64_t node = 1;
  RemoteAttachArgs attach;
};
struct SendDirArgs {
  bool inspect_target = false;
  std::string path;
  std::optional<std::string> store;
};
struct TransferLsArgs {
  std::optional<std::string> identity;
  uint64_t node = 1;
  RemoteAttachArgs attach;
};
struct TransferStatusArgs {
  std::string transfer_id;
  std::optional<std::string> identity;
  uint64_t node = 1;
  RemoteAttachArgs attach;
};
struct TransferCancelArgs {
  std::string transfer_id;
  std::optional<std::string> identity;
  uint64_t node = 1;
  RemoteAttachArgs attach;
};

using TransferCommand = std::variant<RecvBlobArgs, SendBlobArgs, RecvDirArgs, SendDirArgs, TransferLsArgs,
                                     TransferStatusArgs, TransferCancelArgs>;

grammar::Command transfer_definition();
Result<TransferCommand, grammar::ReadError> transfer_command_from_matches(grammar::ArgMatches& m);
// "recv-blob", "send-blob", "recv-dir", "send-dir", "ls", "status", "cancel".
std::string_view transfer_subcommand_name(const TransferCommand& c);
// Whether the subcommand only reports its target.
bool transfer_inspects_target(const TransferCommand& c);

struct TransferContext {
  std::string profile = "default";
  std::optional<std::string> config;
  std::optional<OutputFormat> format;
  // Set by -q: no progress display whatever the terminal.
  bool quiet = false;
  OutputSink* out = nullptr;  // standard output when null
};

// The command body; `deadline` is the --timeout instant recv-blob applies
// at every await. Must be awaited on the runtime.
asio::awaitable<Status<CliError>> transfer_command(TransferCommand cmd, TransferContext ctx,
                                                   std::optional<Deadline> deadline);

}  // namespace zev
