/*
 * Opens and reads files behind one set of checks and turns each refusal into a SecretFileError or
 * its text. Both readers begin with open_secret_file, so file type, owner and mode are settled
 * before any content is read. read_secret_text then takes the whole file up to a fixed limit and
 * demands UTF-8, while read_secret_bounded fills one buffer of the caller's size.
 */
#include "core/identity/secret_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/file_checks.h"
#include "platform/utf8.h"

namespace zev {
namespace {

SecretFileError io_error(const std::string& path, std::string text, int os_error) {
  SecretFileError e;
  e.kind = SecretFileError::Kind::Io;
  e.path = path;
  e.error_text = std::move(text);
  e.os_error = os_error;
  return e;
}

SecretFileError io_error(const std::string& path, const SysError& sys) {
  return io_error(path, errno_text(sys.code), sys.code);
}

}  // namespace

std::string SecretFileError::message() const {
  switch (kind) {
    case Kind::Io:
      return "cannot read " + path + ": " + error_text;
    case Kind::NotRegularFile:
      return path +
             " is not a regular file; refusing to read secret material from it (kind: "
             "not_regular_file)";
    case Kind::ForeignOwner:
      return path + " is owned by uid " + std::to_string(owner) + ", not by this process (uid " +
             std::to_string(euid) +
             "); refusing to trust secret material supplied by another user (kind: "
             "foreign_owner)";
    case Kind::PermissiveMode: {
      char m[16];
      std::snprintf(m, sizeof m, "0o%o", mode);
      return path + " has mode " + m +
             "; it holds secret material and must not be group- or world-accessible. Run "
             "`chmod 600 " +
             path + "` (kind: permissive_mode)";
    }
  }
  return "cannot read " + path;
}

Result<UniqueFd, SecretFileError> open_secret_file(const std::string& path, bool allow_insecure,
                                                   FileOps& ops) {
  OpenRegularOptions options;
  options.follow_symlinks = true;
  auto fd = open_regular_file(path, options, ops);
  if (!fd.ok()) {
    // Only a Sys failure carries an errno to pass on; the other open failures are folded into
    // NotRegularFile.
    if (fd.error().kind == OpenRegularError::Kind::Sys)
      return err(io_error(path, fd.error().sys));
    SecretFileError e;
    e.kind = SecretFileError::Kind::NotRegularFile;
    e.path = path;
    return err(e);
  }
  if (allow_insecure) return std::move(fd).value();
  // The stat is taken on the open descriptor, so replacing the path after the open cannot change
  // which file is judged.
  auto st = ops.fstat(fd->get());
  if (!st.ok()) return err(io_error(path, st.error()));
  if (st->uid != effective_uid()) {
    SecretFileError e;
    e.kind = SecretFileError::Kind::ForeignOwner;
    e.path = path;
    e.owner = st->uid;
    e.euid = effective_uid();
    return err(e);
  }
  // 077 covers the group and other bits: 0640 & 077 is 040 and is refused, while 0600 gives 0 and
  // passes.
  if ((st->mode & 077) != 0) {
    SecretFileError e;
    e.kind = SecretFileError::Kind::PermissiveMode;
    e.path = path;
    e.mode = st->mode & 0777;
    return err(e);
  }
  return std::move(fd).value();
}

Result<SecretBuffer, SecretFileError> read_secret_text(const std::string& path, bool allow_insecure,
                                                       FileOps& ops) {
  ZEV_TRY_ASSIGN(UniqueFd fd, open_secret_file(path, allow_insecure, ops));
  auto too_large = [&](uint64_t size) {
    return io_error(path,
                    "it is " + std::to_string(size) + " bytes, over the " + std::to_string(kMaxSecretTextBytes) +
                        "-byte limit of a key, identity or config file",
                    EFBIG);
  };
  size_t capacity = 8;
  // The extra byte leaves room for the read that reports the end: a 100-byte file gets 101 bytes
  // and never has to grow. If fstat fails, the capacity stays 8 and the loop below finds the real
  // length.
  if (auto st = ops.fstat(fd.get()); st.ok() && st->size + 1 > capacity) {
    if (st->size > kMaxSecretTextBytes) return err(too_large(st->size));
    capacity = static_cast<size_t>(st->size) + 1;
  }
  // Grown by hand so that every buffer that held the secret is wiped.
  SecretBuffer buf(capacity);
  size_t used = 0;
  for (;;) {
    // The file may have grown since fstat, or fstat may have failed, so the limit is applied again
    // to the bytes actually read.
    if (used > kMaxSecretTextBytes) return err(too_large(used));
    // A full buffer must grow before the next read, since reading into an empty span would return
    // 0 and look like the end of the file. Growth stops at one byte over the limit; that byte
    // tells a file of exactly 1048576 bytes from a longer one.
    if (used == buf.size()) {
      SecretBuffer bigger(std::min(buf.size() * 2, kMaxSecretTextBytes + 1));
      std::copy(buf.data(), buf.data() + used, bigger.data());
      buf = std::move(bigger);
    }
    auto n = ops.read(fd.get(), buf.mutable_span().subspan(used));
    if (!n.ok()) {
      // An interrupted read delivered nothing, so used is unchanged and the same read is tried
      // again.
      if (n.error().is(EINTR)) continue;
      return err(io_error(path, n.error()));
    }
    if (*n == 0) break;
    used += *n;
  }
  ByteSpan content = buf.span().first(used);
  if (!is_utf8(as_chars(content))) return err(io_error(path, "stream did not contain valid UTF-8", 0));
  if (used == buf.size()) return buf;
  // Copied to the exact length, so the size of the result is the length of the text without the
  // spare bytes.
  return SecretBuffer::copy_of(content);
}

Result<BoundedSecret, std::string> read_secret_bounded(const std::string& path, size_t limit,
                                                       bool allow_insecure,
                                                       std::string_view read_failure_prefix,
                                                       FileOps& ops) {
  auto fd = open_secret_file(path, allow_insecure, ops);
  if (!fd.ok()) return err(fd.error().message());
  BoundedSecret out{SecretBuffer(limit), 0};
  auto n = read_into(ops, fd->get(), out.buffer.mutable_span());
  if (!n.ok()) return err(std::string(read_failure_prefix) + errno_text(n.error().code));
  out.size = *n;
  return out;
}

}  // namespace zev
