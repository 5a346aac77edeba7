/*
 * Moves an entity keypair to and from its TOML key file and publishes signed artifacts. Writing
 * goes from the keypair through hex fields to the encoded text. Loading checks the file's
 * permissions, parses it, then checks the kind, the seed and the stored id in that order, and
 * returns a keypair built from the seed alone. The hex seed is wiped by the struct's destructor,
 * which also covers the early returns.
 */
#include "cli/subnet_key_file.h"

#include <toml++/toml.h>

#include "cli/artifact_publish.h"
#include "cli/identity_file.h"
#include "cli/parsers.h"
#include "platform/hex.h"

namespace zev {

SubnetAuthorityKeyFile::~SubnetAuthorityKeyFile() { wipe_text(seed_hex); }

SubnetAuthorityKeyFile SubnetAuthorityKeyFile::of(const EntityKeypair& key, std::optional<std::string> note) {
  SubnetAuthorityKeyFile f;
  f.entity_id_hex = hex_encode(key.entity_id().span());
  f.seed_hex = hex_encode(key.secret_bytes().span());
  f.created_at = utc_now_rfc3339();
  f.note = std::move(note);
  return f;
}

SecretBuffer SubnetAuthorityKeyFile::encode() const {
  return encode_secret_toml(
      {{"kind", kind}, {"entity_id_hex", entity_id_hex}, {"seed_hex", seed_hex}, {"created_at", created_at}}, note);
}

std::string default_subnet_key_file_name(const EntityId& entity) {
  std::string name = "subnet-";
  name += hex_encode(entity.span()).substr(0, 16);
  name += ".toml";
  return name;
}

Result<EntityKeypair, CliError> load_subnet_key_file(const std::string& path, bool insecure) {
  ZEV_TRY_ASSIGN(SecretBuffer text, check_secret_file_permissions(path, "subnet key file", insecure));
  const std::string prefix = "subnet key file " + path;
  // The parser's detail is left out: it may quote the seed.
  const CliError invalid = cli_error(prefix + " is not valid TOML (kind: parse_error)", kExitUsage);
  SubnetAuthorityKeyFile file;
  try {
    toml::table t = toml::parse(as_chars(text.span()));
    // The table holds its own copies of the values from here on, so the raw text can go.
    text.reset();
    // Moves a value's only needed copy into file and wipes the one in the table. A missing key and
    // a value that is not a string both give false.
    auto take = [&](const char* key, std::string& into) {
      toml::value<std::string>* v = t[key].as_string();
      if (v == nullptr) return false;
      into = v->get();
      wipe_text(v->get());
      return true;
    };
    const bool complete = take("kind", file.kind) && take("entity_id_hex", file.entity_id_hex) &&
                          take("seed_hex", file.seed_hex) && take("created_at", file.created_at);
    const bool note_ok = !t.contains("note") || t["note"].is_string();
    if (!complete || !note_ok) {
      // The && chain stops at the first missing key, so without entity_id_hex the seed was not
      // taken and still sits in the table.
      if (toml::value<std::string>* seed = t["seed_hex"].as_string()) wipe_text(seed->get());
      return err(invalid);
    }
  } catch (const toml::parse_error&) {
    return err(invalid);
  }
  if (file.kind != kSubnetKeyFileKind) {
    return err(cli_error(path + " is not a subnet authority key file (kind: wrong_kind)", kExitUsage));
  }
  ZEV_TRY_ASSIGN(const SecretBytes<kEntitySeedSize> seed, decode_key_file_seed(prefix, file.seed_hex));
  EntityKeypair key = EntityKeypair::from_secret(seed.span());
  // The stored id is only a cross-check: it catches a file whose seed and id belong to different
  // keys.
  if (!equal_ignoring_ascii_case(hex_encode(key.entity_id().span()), file.entity_id_hex)) {
    return err(cli_error(prefix + ": entity_id_hex does not match the key derived from seed_hex", kExitUsage));
  }
  return key;
}

Status<CliError> write_subnet_artifact(const std::string& destination, ByteSpan bytes, bool force,
                                       std::vector<LabelledPath> inputs, FileOps& ops) {
  // With the destination in the list, the distinctness check also stops the output from replacing
  // one of the command's own inputs. It runs first, so force does not bypass it.
  inputs.emplace_back("--out", destination);
  ZEV_TRY(ensure_distinct_paths(inputs));
  ZEV_TRY(refuse_existing_output(destination, force, ops));
  return publish_artifact(destination, bytes, force, ops);
}

}  // namespace zev
