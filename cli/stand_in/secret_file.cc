#include "cli/stand_in/secret_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cli/grammar/command_def.h"

namespace zev::stand_in {

namespace {

SecretFileError io_error(const std::string& path, int e) {
  SecretFileError out;
  out.kind = SecretFileErrorKind::Io;
  out.path = path;
  out.os_error = e;
  out.os_text = std::strerror(e);
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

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
      std::snprintf(m, sizeof m, "0%03o", mode & 07777);
      return path + " has mode " + m +
             "; it holds secret material and must not be group- or world-accessible. Run `chmod 600 " +
             path + "` (kind: permissive_mode)";
    }
  }
  return path;
}

Result<std::string, SecretFileError> read_secret_file(const std::string& path, bool insecure) {
  Fd f;
  do {
    f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) return err(io_error(path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return err(io_error(path, errno));
  if (!S_ISREG(st.st_mode)) {
    SecretFileError e;
    e.kind = SecretFileErrorKind::NotRegular;
    e.path = path;
    return err(e);
  }
  if (!insecure) {
    const uid_t euid = ::geteuid();
    if (st.st_uid != euid) {
      SecretFileError e;
      e.kind = SecretFileErrorKind::ForeignOwner;
      e.path = path;
      e.file_uid = st.st_uid;
      e.euid = euid;
      return err(e);
    }
    if ((st.st_mode & 077) != 0) {
      SecretFileError e;
      e.kind = SecretFileErrorKind::PermissiveMode;
      e.path = path;
      e.mode = st.st_mode & 07777;
      return err(e);
    }
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(io_error(path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!grammar::is_valid_utf8(text)) {
    SecretFileError e;
    e.kind = SecretFileErrorKind::Io;
    e.path = path;
    e.os_text = "stream did not contain valid UTF-8";
    return err(e);
  }
  return text;
}

}  // namespace zev::stand_in
