/*
 * Writes a file by staging a complete, flushed temp in the destination's own directory and then
 * giving it the final name with a single link or rename, so the name does not show a half-written
 * file. Key files pass the existence or key-material check before anything is staged; other
 * artifacts are guarded only when forced. The publish step takes over the temp and also cleans it
 * up when publishing fails. A separate loader reads an org audience credential and checks its size
 * and version before decoding it.
 */
#include "cli/artifact_publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <chrono>
#include <cstdio>

#include "cli/identity_file.h"
#include "core/identity/secret_file.h"
#include "platform/durable_write.h"
#include "platform/secure_bytes.h"

namespace zev {

namespace {

// Seed-bearing files are small; anything larger is not one of ours.
constexpr size_t kGuardReadLimit = 1 << 20;

// The standard to_string has no 128-bit overload, so digits are taken from the low end and put in
// front: 120 grows as "0", "20", "120". Zero returns early because the loop would leave an empty
// string.
std::string decimal128(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// Checks the byte structure: the lead byte gives a length of 1 to 4, and each byte after it must
// start with the bits 10. For C3 A9, C3 >> 5 is 6, so n is 2, and A9 >> 6 is 2, so it passes. A
// stray continuation byte gives n = 0 and fails, as does a sequence cut off by the end.
bool valid_utf8_name(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

// The kind of seed-bearing TOML in `text`, or nullopt when it is not one.
std::optional<KeyMaterialKind> key_material_in(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    std::optional<KeyMaterialKind> kind;
    // Only a string `seed_hex` marks key material; other TOML leaves `kind` empty.
    if (toml::value<std::string>* seed = t["seed_hex"].as_string()) {
      // The parser made its own copy of the seed, which the caller's wipe of the raw text does not
      // reach. The value itself is not needed to tell the kind.
      secure_wipe(seed->get().data(), seed->get().size());
      // The order decides the kind: `org_id_hex` wins over `kind`, and a seed with neither marker
      // counts as an operator identity.
      if (t["org_id_hex"].is_string()) {
        kind = KeyMaterialKind::OrgRootKey;
      } else if (t["kind"].value<std::string>() == std::optional<std::string>("subnet-authority-key")) {
        kind = KeyMaterialKind::SubnetAuthorityKey;
      } else {
        kind = KeyMaterialKind::OperatorIdentity;
      }
    }
    return kind;
  } catch (const toml::parse_error&) {
    // Text that is not TOML counts as holding no key material, the same answer as TOML without a
    // seed.
    return std::nullopt;
  }
}

}  // namespace

std::string_view to_string(KeyMaterialKind kind) {
  switch (kind) {
    case KeyMaterialKind::None: return "no key material";
    case KeyMaterialKind::OrgRootKey: return "org root key material";
    case KeyMaterialKind::OperatorIdentity: return "operator identity key material";
    case KeyMaterialKind::SubnetAuthorityKey: return "subnet authority key material";
  }
  return "no key material";
}

// For "out/key.toml", pid 7 and nanos 5 this gives "out/.key.toml.stage.7.5". The temp has to sit
// beside the destination because link and rename do not work across file systems. A destination
// without a directory part gets a bare name, relative to the working directory.
std::string staging_temp_path(const std::string& destination, uint64_t pid, unsigned __int128 nanos) {
  std::string name = file_name(destination);
  if (name.empty() || name == "." || name == ".." || !valid_utf8_name(name)) name = "artifact";
  const std::string temp = "." + name + ".stage." + std::to_string(pid) + "." + decimal128(nanos);
  auto parent = parent_path(destination);
  return parent && !parent->empty() ? join_path(*parent, temp) : temp;
}

Result<std::string, CliError> write_staging_temp(const std::string& destination, ByteSpan bytes, bool owner_only,
                                                 FileOps& ops) {
  if (auto parent = parent_path(destination); parent && !parent->empty()) {
    auto made = create_directories(ops, *parent, 0700);
    if (!made.ok()) {
      return err(cli_error("failed to create parent directory " + *parent + ": " + errno_text(made.error().code),
                           kExitFailure));
    }
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Two writers of one process can read the same nanosecond: a name taken
  // is tried again one nanosecond on, not reported as a failure.
  constexpr unsigned kStageNameTries = 64;
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned number,
  // so it starts from 0 instead.
  const unsigned __int128 first = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  std::string temp;
  auto open_stage = [&](unsigned i) {
    // `temp` is captured by reference, so after the retries it holds the last name tried, which
    // the error texts, the cleanup and the return value rely on.
    temp = staging_temp_path(destination, static_cast<uint64_t>(::getpid()), first + i);
    return open_fd(ops, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, owner_only ? 0600 : 0644);
  };
  auto fd = open_stage(0);
  // Only EEXIST is worth another name; other errors end the loop at once. Tries run from 0 to 63,
  // after which the EEXIST itself is reported.
  for (unsigned i = 1; i < kStageNameTries && !fd.ok() && fd.error().code == EEXIST; ++i) fd = open_stage(i);
  if (!fd.ok()) {
    return err(cli_error("failed to stage " + temp + ": " + errno_text(fd.error().code), kExitFailure));
  }
  SysStatus written = write_all(ops, fd->get(), bytes);
  // Each step runs only if the one before worked, so `written` keeps the first error. The close is
  // checked too, since some file systems report a failed write only there.
  if (written.ok()) written = full_flush(ops, fd->get());
  if (written.ok()) written = fd->close();
  if (!written.ok()) {
    // The descriptor is let go before the partial temp is unlinked. The unlink result is ignored
    // so that the original error is the one reported.
    fd->reset();
    (void)ops.unlink(temp);
    return err(cli_error("failed to stage " + temp + ": " + errno_text(written.error().code), kExitFailure));
  }
  return temp;
}

Status<CliError> publish_staged_artifact_no_clobber(const std::string& temp, const std::string& destination,
                                                    FileOps& ops) {
  SysStatus linked = ops.link(temp, destination);
  // The temp goes in both cases: after a successful link the data lives on under the destination
  // name, and after a failed one it has no further use. The link result was saved first, so this
  // cleanup cannot hide it.
  remove_file_with_warning(temp, "staging temp", ops);
  if (!linked.ok()) {
    if (linked.error().is(EEXIST)) {
      return err(cli_error("file already exists at " + destination +
                               "; publication is no-clobber \u2014 write to a fresh path or remove the old artifact "
                               "explicitly",
                           kExitUsage));
    }
    return err(cli_error("failed to publish " + destination + ": " + errno_text(linked.error().code), kExitFailure));
  }
  (void)sync_parent_directory(destination, ops);
  // The file already has its name here, so a failed directory flush is not turned into an error.
  return {};
}

Status<CliError> publish_staged_artifact_replace(const std::string& temp, const std::string& destination,
                                                 FileOps& ops) {
  // A successful rename uses up the temp name, so only the failure branch has something to remove.
  SysStatus renamed = ops.rename(temp, destination);
  if (!renamed.ok()) {
    remove_file_with_warning(temp, "staging temp", ops);
    return err(cli_error("failed to publish " + destination + ": " + errno_text(renamed.error().code), kExitFailure));
  }
  (void)sync_parent_directory(destination, ops);
  return {};
}

Status<CliError> refuse_existing_output(const std::string& destination, bool force, FileOps& ops) {
  if (force) return {};
  // stat follows links, so a dangling link reports ENOENT and passes here; in `publish_key_file`
  // the later hard link still refuses it.
  auto st = ops.stat(destination);
  if (st.ok()) {
    return err(cli_error("file already exists at " + destination + "; pass --force to overwrite", kExitUsage));
  }
  if (st.error().is(ENOENT)) return {};
  return err(cli_error("failed to stat " + destination + ": " + errno_text(st.error().code), kExitFailure));
}

Status<CliError> guard_key_overwrite(const std::string& destination, KeyMaterialKind expected, FileOps& ops) {
  // Non-blocking, so a FIFO planted at the destination cannot hang the look.
  auto fd = open_fd(ops, destination, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd.ok()) return {};
  auto st = ops.fstat(fd->get());
  // fstat looks at the file that was opened, so the type test and the read concern the same file
  // even if the path changes meanwhile.
  if (!st.ok() || !st->is_regular()) return {};
  auto bytes = read_all_capped(ops, fd->get(), kGuardReadLimit);
  if (!bytes.ok()) return {};
  std::optional<KeyMaterialKind> found = key_material_in(as_chars(*bytes));
  // Wiped before either return below, so the refusal path leaves no copy in this buffer.
  secure_wipe(bytes->data(), bytes->size());
  // `key_material_in` does not yield None, so expecting None refuses every recognised key file,
  // while expecting OrgRootKey still lets one org root key replace another.
  if (!found || *found == expected) return {};
  return err(cli_error("refusing to overwrite " + destination + ": it contains " + std::string(to_string(*found)) +
                           ". --out must not name that file, however the path is spelled (case variant, symlink, "
                           "hard link, or relative path). If you really mean to discard it, remove it explicitly "
                           "first.",
                       kExitUsage));
}

Status<CliError> publish_key_file(const std::string& destination, ByteSpan text, KeyMaterialKind kind, bool force,
                                  FileOps& ops) {
  // This early look gives the --force hint before any directory or temp is made; it does not
  // reserve the name, so the link below still decides.
  ZEV_TRY(refuse_existing_output(destination, force, ops));
  if (force) ZEV_TRY(guard_key_overwrite(destination, kind, ops));
  ZEV_TRY_ASSIGN(std::string temp, write_staging_temp(destination, text, true, ops));
  if (force) {
    ZEV_TRY(publish_staged_artifact_replace(temp, destination, ops));
  } else {
    ZEV_TRY(publish_staged_artifact_no_clobber(temp, destination, ops));
  }
  // The file is already in place under its final name, so an error from here does not mean that
  // nothing was written.
  return set_owner_only_mode(destination);
}

Status<CliError> publish_artifact(const std::string& destination, ByteSpan bytes, bool force, FileOps& ops) {
  if (force) ZEV_TRY(guard_key_overwrite(destination, KeyMaterialKind::None, ops));
  ZEV_TRY_ASSIGN(std::string temp, write_staging_temp(destination, bytes, false, ops));
  if (force) return publish_staged_artifact_replace(temp, destination, ops);
  // Without `force` there was no earlier existence check: a taken name is found only here, after
  // staging, and the temp is then removed.
  return publish_staged_artifact_no_clobber(temp, destination, ops);
}

void remove_file_with_warning(const std::string& path, std::string_view label, FileOps& ops) {
  SysStatus removed = ops.unlink(path);
  if (removed.ok() || removed.error().is(ENOENT)) return;
  std::fprintf(stderr, "warning: failed to remove %.*s %s: %s; remove it manually.\n",
               static_cast<int>(label.size()), label.data(), path.c_str(), errno_text(removed.error().code).c_str());
}

Result<OwnerAudienceCredential, CliError> load_org_audience_file(const std::string& path, bool insecure,
                                                                 FileOps& ops) {
  // The limit is one byte past the credential size, so a file with one extra byte is not cut to a
  // fitting length but fails the size check below.
  auto read = read_secret_bounded(path, OwnerAudienceCredential::kSize + 1, insecure, {}, ops);
  if (!read.ok()) {
    return err(cli_error("org audience " + path + ": " + read.error() + "; or pass --insecure-permissions to override",
                         kExitUsage));
  }
  if (read->size != OwnerAudienceCredential::kSize) {
    return err(cli_error("org audience " + path + " is not an org audience file", kExitUsage));
  }
  // The size check above makes byte 0 present. Testing it before decoding gives an unsupported
  // version its own message.
  const uint8_t version = read->span()[0];
  if (version != OwnerAudienceCredential::kFormat) {
    return err(cli_error("org audience " + path + ": authority file owner-audience.key has unsupported version " +
                             std::to_string(version),
                         kExitUsage));
  }
  auto decoded = OwnerAudienceCredential::decode(read->span());
  if (!decoded.ok()) return err(cli_error("org audience " + path + " is not an org audience file", kExitUsage));
  return std::move(decoded).value();
}

}  // namespace zev
