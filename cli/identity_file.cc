/*
 * Loads and writes TOML key files that carry a 32-byte seed, and derives identities from that
 * seed. Loading runs from the permission-checked read through the TOML parse; load_identity_file
 * goes on to decode the hex, and the identity builders work from its bytes. Writing goes from
 * encode_secret_toml to publish_seed_file, which stages a temporary file and then links or renames
 * it into place. Failures come back as CliError, with the exit code separating usage errors from
 * system failures.
 */
#include "cli/identity_file.h"

#include <sys/stat.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>

#include "cli/file_steps.h"
#include "cli/parsers.h"
#include "core/identity/entity.h"
#include "platform/blake2s.h"
#include "platform/durable_write.h"
#include "platform/hex.h"
#include "platform/panic.h"

namespace zev {

// The wipe must come before clear(), which only sets the length to zero and leaves the bytes in
// the buffer. It covers size() bytes, so call it before shortening the string.
void wipe_text(std::string& s) {
  secure_wipe(s.data(), s.size());
  s.clear();
}

void append_toml_string(std::string& out, std::string_view v) {
  out += '"';
  for (char c : v) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20 and be escaped. As
    // unsigned they pass through, which keeps UTF-8 text intact.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}

SecretBuffer encode_secret_toml(std::initializer_list<SecretTomlLine> lines, const std::optional<std::string>& note) {
  std::string text;
  text.reserve(320 + (note ? note->size() * 6 : 0));
  auto line = [&](std::string_view key, std::string_view value) {
    text += key;
    text += " = ";
    append_toml_string(text, value);
    text += '\n';
  };
  for (const SecretTomlLine& l : lines) line(l.key, l.value);
  if (note) line("note", *note);
  SecretBuffer out = SecretBuffer::copy_of(as_bytes(text));
  wipe_text(text);
  return out;
}

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<SecretBytes<32>, CliError> decode_key_file_seed(std::string_view prefix, const std::string& seed_hex) {
  auto is_hex_digit = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // Digits are judged before length, so 63 characters give bad_seed_encoding and 62 valid ones
  // give bad_seed_length with 31 bytes. An empty string passes this test and is reported as 0
  // bytes.
  const bool digits_ok = seed_hex.size() % 2 == 0 && std::all_of(seed_hex.begin(), seed_hex.end(), is_hex_digit);
  std::string lead(prefix);
  if (!digits_ok) return err(cli_error(lead + " seed_hex is not valid hex (kind: bad_seed_encoding)", kExitUsage));
  if (seed_hex.size() != 64) {
    lead += " seed must be 32 bytes (64 hex chars), got ";
    lead += std::to_string(seed_hex.size() / 2);
    lead += " (kind: bad_seed_length)";
    return err(cli_error(std::move(lead), kExitUsage));
  }
  SecretBytes<32> seed;
  if (!hex_decode_into(seed_hex, seed.mutable_span()).ok()) bug("checked hex failed to decode");
  return seed;
}

namespace {

void warn_seed_temp_left(const std::string& temp, const SysError& e) {
  std::fprintf(stderr,
               "warning: failed to remove seed-bearing temp file %s: %s;                  "
               "REMOVE IT MANUALLY \u2014 it contains key material.\n",
               temp.c_str(), errno_text(e.code).c_str());
}

}  // namespace

Result<SecretBuffer, CliError> check_secret_file_permissions(const std::string& path, std::string_view label,
                                                             bool insecure) {
  Result<SecretBuffer, SecretFileError> r = read_secret_text(path, insecure);
  if (r.ok()) return std::move(r).value();
  const SecretFileError& e = r.error();
  // A read that fails in the system exits with the failure code; any other refusal is a usage
  // error that names the override flag.
  if (e.kind == SecretFileError::Kind::Io) {
    return err(cli_error("failed to read " + std::string(label) + " " + path + ": " + e.error_text, kExitFailure));
  }
  return err(cli_error(e.message() + "; or pass --insecure-permissions to override", kExitUsage));
}

// Needs only a string under seed_hex; other keys are ignored.
Result<SecretBytes<32>, CliError> load_identity_file(const std::string& path) {
  ZEV_TRY_ASSIGN(SecretBuffer text, check_secret_file_permissions(path, "identity file", false));
  const CliError unparsable = cli_error("identity file " + path + " failed to parse as identity TOML", kExitUsage);
  std::string seed_hex;
  try {
    toml::table t = toml::parse(as_chars(text.span()));
    // The parsed table owns its strings, so the raw file text can be released before the lookup.
    text.reset();
    toml::value<std::string>* s = t["seed_hex"].as_string();
    if (s == nullptr) return err(unparsable);
    seed_hex = s->get();
    wipe_text(s->get());
  } catch (const toml::parse_error&) {
    return err(unparsable);
  }
  SecretBytes<32> seed;
  Status<HexError> decoded = hex_decode_into(seed_hex, seed.mutable_span());
  // Wiped before the result is examined, so both error returns and the success path leave with the
  // text gone. The messages below use only the error's own fields; an actual of 62 is reported as
  // 31 bytes.
  wipe_text(seed_hex);
  if (!decoded.ok() && decoded.error().kind == HexErrorKind::WrongLength) {
    return err(cli_error("identity file " + path + " `seed_hex` decodes to " +
                             std::to_string(decoded.error().actual / 2) + " bytes; expected 32",
                         kExitUsage));
  }
  if (!decoded.ok()) {
    return err(cli_error("identity file " + path + " `seed_hex` is not valid hex: " + hex_reason(decoded.error()),
                         kExitUsage));
  }
  return seed;
}

Result<ZoriIdentity, CliError> load_operator_identity(const std::string& path) {
  ZEV_TRY_ASSIGN(SecretBytes<32> seed, load_identity_file(path));
  return ZoriIdentity::from_seed(seed.span());
}

// Deterministic: the same seed and name give the same node and Noise keys, so neither has to be
// stored. The label texts are part of the derivation, and editing one changes the key of every
// node derived with it.
WrapNodeIdentity wrap_node_identity(const SecretBytes<32>& operator_seed, std::string_view name) {
  // Domain-separated from every other use of the seed; the name follows a
  // NUL so that no name can pose as another label.
  std::string label = "zev-edev wrap node key v1";
  // Appended as a char because a NUL inside the literal would end the string there.
  label += '\0';
  label += name;
  SecretBytes<32> node_seed = hmac_blake2s(operator_seed.span(), as_bytes(label));
  // The Noise key likewise, under its own label: a restarted wrapper is the
  // same node to every peer that still holds its announced key.
  std::string noise_label = "zev-edev wrap noise key v1";
  noise_label += '\0';
  noise_label += name;
  WrapNodeIdentity out;
  out.node = ZoriIdentity::from_seed(node_seed.span());
  // Must follow the assignment of out.node, which would overwrite the key.
  out.node.noise_static_key =
      std::make_shared<const SecretBytes<32>>(hmac_blake2s(operator_seed.span(), as_bytes(noise_label)));
  // Hashes the operator's own keypair, not the derived node's, which ties the node to its owner.
  out.owner_origin = keypair_origin_hash(ZoriIdentity::from_seed(operator_seed.span()).keypair);
  return out;
}

Result<WrapNodeIdentity, CliError> load_wrap_identity(const std::string& path, std::string_view name) {
  ZEV_TRY_ASSIGN(SecretBytes<32> seed, load_identity_file(path));
  return wrap_node_identity(seed, name);
}

// Also covers the early returns of load_operator_identity_file, where a partly filled record is
// destroyed.
OperatorIdentityFile::~OperatorIdentityFile() { wipe_text(seed_hex); }

SecretBuffer OperatorIdentityFile::encode() const {
  return encode_secret_toml({{"operator_id_hex", operator_id_hex},
                             {"seed_hex", seed_hex},
                             {"public_key_hex", public_key_hex},
                             {"created_at", created_at}},
                            note);
}

// Checks only that the four keys are strings, and the note too if present. The hex is handed on
// undecoded.
Result<OperatorIdentityFile, CliError> load_operator_identity_file(const std::string& path, bool insecure) {
  ZEV_TRY_ASSIGN(SecretBuffer text, check_secret_file_permissions(path, "identity file", insecure));
  const CliError invalid = cli_error("identity file " + path + " is not valid TOML (kind: parse_error)", kExitUsage);
  OperatorIdentityFile file;
  try {
    toml::table t = toml::parse(as_chars(text.span()));
    text.reset();
    // Copies the value out and wipes the table's copy, so a second take of the same key would
    // yield an empty string.
    auto take = [&](const char* key, std::string& into) {
      toml::value<std::string>* v = t[key].as_string();
      if (v == nullptr) return false;
      into = v->get();
      wipe_text(v->get());
      return true;
    };
    const bool complete = take("operator_id_hex", file.operator_id_hex) && take("seed_hex", file.seed_hex) &&
                          take("public_key_hex", file.public_key_hex) && take("created_at", file.created_at);
    if (!complete) {
      // The chain above stops at the first missing key. If that was operator_id_hex, the seed was
      // never taken and still sits in the table; if it was taken, this finds an empty string.
      if (toml::value<std::string>* seed = t["seed_hex"].as_string()) wipe_text(seed->get());
      return err(invalid);
    }
    if (t.contains("note")) {
      std::string note;
      if (!take("note", note)) return err(invalid);
      file.note = std::move(note);
    }
  } catch (const toml::parse_error&) {
    return err(invalid);
  }
  return file;
}

std::optional<std::string> node_id_hex_for_key(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || (t.front() >= '\t' && t.front() <= '\r'))) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || (t.back() >= '\t' && t.back() <= '\r'))) t.remove_suffix(1);
  if (t.size() >= 2 && (t.substr(0, 2) == "0x" || t.substr(0, 2) == "0X")) t.remove_prefix(2);
  auto key = hex_decode(t);
  if (!key.ok() || key->size() != 32) return std::nullopt;
  EntityId id;
  std::copy(key->begin(), key->end(), id.bytes.begin());
  // Two characters of prefix, sixteen zero-padded digits and the terminating NUL make 19.
  char buf[19];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(id.node_id()));
  return std::string(buf);
}

// Both paths must lie on one filesystem, since neither link nor rename crosses over.
Status<CliError> publish_seed_file(const std::string& temp, const std::string& final_path, SecretBuffer text,
                                   const SeedPublish& how, FileOps& ops) {
  SysStatus staged = write_seed_temp(temp, std::move(text), ops);
  if (!staged.ok()) {
    return err(cli_error("failed to write identity tmp " + temp + ": " + errno_text(staged.error().code),
                         kExitFailure));
  }
  // link fails with EEXIST when the final name is taken, so the check and the publication are one
  // step. rename replaces an existing file, and on success leaves no temp to remove.
  SysStatus published = how.no_clobber ? ops.link(temp, final_path) : ops.rename(temp, final_path);
  if (!published.ok() || how.no_clobber) {
    // After a link the temp is a second name of the published file; after a
    // failed publication it is the only copy of the seed. Either way it goes.
    SysStatus removed = ops.unlink(temp);
    // A temp that is already gone counts as removed. Any other failure only prints a warning and
    // leaves the result of the publication unchanged.
    if (!removed.ok() && !removed.error().is(ENOENT)) warn_seed_temp_left(temp, removed.error());
  }
  if (!published.ok()) {
    if (how.no_clobber && published.error().is(EEXIST)) return err(cli_error(how.exists_message, kExitUsage));
    return err(cli_error("rename identity tmp " + temp + " -> " + final_path + ": " +
                             errno_text(published.error().code),
                         kExitFailure));
  }
  // Reported, not ignored: a caller told "written" must not lose the file
  // to a power cut afterwards.
  SysStatus synced = sync_parent_directory(final_path, ops);
  // By now the file already stands under its final name, so this error does not mean that nothing
  // was written.
  if (!synced.ok()) {
    return err(cli_error("failed to flush the directory of " + final_path + ": " + errno_text(synced.error().code),
                         kExitFailure));
  }
  return {};
}

// chmod sets the mode outright, so the umask has no effect on it.
Status<CliError> set_owner_only_mode(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) {
    return err(cli_error("failed to set 0600 permissions on " + path + ": " + errno_text(errno), kExitFailure));
  }
  return {};
}

}  // namespace zev
