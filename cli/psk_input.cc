#include "cli/psk_input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/identity/secret_file.h"
#include "platform/file_checks.h"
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

// The first of the resolved key file and the directories above it that
// another account may write without the sticky bit: through it the key
// could be replaced after any check of the file itself.
Result<std::optional<std::string>, std::string> writable_by_others(const std::string& resolved,
                                                                   FileOps& ops) {
  std::optional<std::string> at = resolved;
  while (at && !at->empty()) {
    auto st = ops.lstat(*at);
    if (!st.ok()) return err("cannot check " + *at + ": " + errno_text(st.error().code));
    if (is_group_or_other_writable(*st) && !has_sticky_bit(*st)) {
      char mode[16];
      std::snprintf(mode, sizeof mode, "0o%o", st->permissions());
      return std::optional<std::string>(*at + " has mode " + mode +
                                        ": other users may write it without the sticky bit and could "
                                        "replace the key; keep the key where only you can write (`chmod go-w " +
                                        *at + "`)");
    }
    if (*at == "/") break;
    at = parent_path(*at);
    if (at && at->empty()) at = "/";
  }
  return std::optional<std::string>();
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
  const std::string prefix = "--psk-from file:" + source.path + ": ";
  // The file read is the one checked: the resolved path, every link gone.
  // One that does not resolve is left to the read, which names why.
  FileOps& ops = default_file_ops();
  std::string path = source.path;
  if (auto resolved = canonical_path(source.path, ops); resolved.ok()) {
    auto unsafe = writable_by_others(*resolved, ops);
    if (!unsafe) return err(cli_error(prefix + unsafe.error(), kExitUsage));
    if (*unsafe) return err(cli_error(prefix + **unsafe, kExitUsage));
    path = *resolved;
  }
  auto read = read_secret_bounded(path, kPskFileLimit, /*allow_insecure=*/false);
  if (!read) return err(cli_error(prefix + read.error(), kExitUsage));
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
