/*
 * Reads a secret file into a string after judging the opened descriptor: file type first, then
 * owner, then permission bits, then content. Each refusal becomes a SecretFileError that carries
 * only the fields its kind needs, and display() turns those into the operator's message. Buffers
 * that held the content are wiped when they are given up here.
 */
#include "cli/stand_in/secret_file.h"

#include <errno.h>

#include <cstdio>

#include "platform/file_checks.h"
#include "platform/file_ops.h"
#include "platform/secure_bytes.h"
#include "platform/utf8.h"

namespace zev::stand_in {

namespace {

SecretFileError io_error(const std::string& path, const SysError& e) {
  SecretFileError out;
  out.kind = SecretFileErrorKind::Io;
  out.path = path;
  out.os_error = e.code;
  out.os_text = e.text();
  return out;
}

}  // namespace

// Content that is not UTF-8 is also of kind Io, but its os_error is 0, so it does not count as a
// missing file.
bool SecretFileError::not_found() const { return kind == SecretFileErrorKind::Io && os_error == ENOENT; }

std::string SecretFileError::display() const {
  switch (kind) {
    case SecretFileErrorKind::Io:
      return "cannot read " + path + ": " + os_text;
    case SecretFileErrorKind::NotRegular:
      return path + " is not a regular file; refusing to read secret material from it (kind: not_regular_file)";
    case SecretFileErrorKind::ForeignOwner:
      return path + " is owned by uid " + std::to_string(file_uid) + ", not by this process (uid " +
             std::to_string(euid) +
             "); refusing to trust secret material supplied by another user (kind: foreign_owner)";
    case SecretFileErrorKind::PermissiveMode: {
      char m[16];
      // Keeps the twelve mode bits and prints them in octal with a leading zero, so rw-r--r--
      // reads 0644.
      std::snprintf(m, sizeof m, "0%03o", mode & 07777);
      return path + " has mode " + m +
             "; it holds secret material and must not be group- or world-accessible. Run `chmod 600 " +
             path + "` (kind: permissive_mode)";
    }
  }
  return path;
}

Result<std::string, SecretFileError> read_secret_file(const std::string& path, bool insecure) {
  // A link is followed; the checks apply to the file it reaches.
  OpenRegularOptions options;
  options.follow_symlinks = true;
  Result<UniqueFd, OpenRegularError> opened = open_regular_file(path, options);
  if (!opened.ok()) {
    const OpenRegularError& e = opened.error();
    if (e.kind == OpenRegularError::Kind::not_regular) {
      SecretFileError out;
      out.kind = SecretFileErrorKind::NotRegular;
      out.path = path;
      return err(out);
    }
    return err(io_error(path, e.sys));
  }
  UniqueFd fd = std::move(opened).value();
  SysResult<FileStat> st = fd.ops().fstat(fd.get());
  if (!st.ok()) return err(io_error(path, st.error()));
  // insecure lifts the owner and mode checks only; a file that is not regular has been refused by
  // now.
  if (!insecure) {
    // Ownership comes before mode: another user's file with mode 0644 is reported as
    // foreign_owner, since a chmod would not make it acceptable.
    if (!owned_by_effective_user(*st)) {
      SecretFileError out;
      out.kind = SecretFileErrorKind::ForeignOwner;
      out.path = path;
      out.file_uid = st->uid;
      out.euid = effective_uid();
      return err(out);
    }
    if (has_group_or_other_bits(*st)) {
      SecretFileError out;
      out.kind = SecretFileErrorKind::PermissiveMode;
      out.path = path;
      out.mode = st->permissions();
      return err(out);
    }
  }
  SysResult<Bytes> bytes = read_all(fd.ops(), fd.get());
  if (!bytes.ok()) return err(io_error(path, bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  // Wiped as soon as text holds the content, ahead of the UTF-8 check, so both outcomes leave no
  // second copy in this buffer.
  secure_wipe(bytes->data(), bytes->size());
  if (!is_utf8(text)) {
    secure_wipe(text.data(), text.size());
    SecretFileError out;
    out.kind = SecretFileErrorKind::Io;
    out.path = path;
    // There is no errno for this case; the fixed text takes the place of the system's message in
    // display().
    out.os_text = "stream did not contain valid UTF-8";
    return err(out);
  }
  return text;
}

}  // namespace zev::stand_in
