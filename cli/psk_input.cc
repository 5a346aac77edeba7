#include "cli/psk_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/identity/secret_file.h"
#include "platform/file_ops.h"

namespace zev {

namespace {

constexpr size_t kPskFileLimit = 4096;

// Standard input to its end, in memory wiped on release.
Result<SecretBuffer, CliError> read_stdin_secret() {
  SecretBuffer buf(130);
  size_t used = 0;
  for (;;) {
    if (buf.size() - used < 32) {
      SecretBuffer bigger(buf.size() + std::max<size_t>(32, buf.size()));
      std::memcpy(bigger.data(), buf.data(), used);
      buf = std::move(bigger);
    }
    ssize_t n = ::read(STDIN_FILENO, buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(cli_error("--psk-from stdin: " + errno_text(errno), kExitFailure));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  SecretBuffer out = SecretBuffer::copy_of(buf.span().first(used));
  return out;
}

}  // namespace

Result<SecretBytes<32>, CliError> read_psk(const PskSource& source) {
  if (source.kind == PskSource::Kind::Stdin) {
    if (::isatty(STDIN_FILENO)) {
      return err(cli_error(
          "--psk-from stdin needs piped input; a terminal is refused because echo cannot be disabled",
          kExitUsage));
    }
    ZEV_TRY_ASSIGN(SecretBuffer bytes, read_stdin_secret());
    auto key = parse_psk_bytes(bytes.span());
    if (!key) return err(from_state(key.error()));
    return std::move(key).value();
  }
  auto read = read_secret_bounded(source.path, kPskFileLimit, /*allow_insecure=*/false);
  if (!read) {
    return err(cli_error("--psk-from file:" + source.path + ": " + read.error(), kExitUsage));
  }
  auto key = parse_psk_bytes(read->span());
  if (!key) return err(from_state(key.error()));
  return std::move(key).value();
}

grammar::ValueParser psk_from_check(PskStdin stdin_use) {
  return [stdin_use](const std::string& raw) -> Result<std::any, std::string> {
    auto source = parse_psk_from(raw);
    if (!source) return err(source.error().text);
    if (source->kind == PskSource::Kind::Stdin && stdin_use == PskStdin::Refused) {
      return err(std::string("this command speaks its protocol on standard input; give the key as file:<path>"));
    }
    return std::any(raw);
  };
}

void warn_psk_on_command_line() { std::fputs(kPskOnCommandLineWarning.data(), stderr); }

}  // namespace zev
