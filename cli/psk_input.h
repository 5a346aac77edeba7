// The mesh pre-shared key from `--psk-from`: piped standard input or an
// owner-only file, read into memory wiped on release. A key on the command
// line is readable by every local user (the process table), so the commands
// that take one also take it this way.
#pragma once

#include <cstdint>
#include <string_view>

#include "cli/cli_error.h"
#include "cli/grammar/command_def.h"
#include "core/node_state/psk_source.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"

namespace zev {

// `stdin` refuses a terminal (its echo cannot be turned off); `file:` goes
// through the owner-only checks of secret files. `source` is not None.
Result<SecretBytes<32>, CliError> read_psk(const PskSource& source);

// Whether a command may read the key from its standard input: not one that
// speaks a protocol there.
enum class PskStdin : uint8_t { Allowed, Refused };

// The `--psk-from` text as a command that takes a key for remote attach
// accepts it (checked at parse time; nothing is read).
grammar::ValueParser psk_from_check(PskStdin stdin_use);

// Printed on standard error whenever a key is given as `--psk-hex`.
inline constexpr std::string_view kPskOnCommandLineWarning =
    "zev-edev: warning: --psk-hex puts the mesh key on the command line, where every local user can read it; "
    "prefer --psk-from file:PATH or the profile's psk_hex\n";
void warn_psk_on_command_line();

}  // namespace zev
