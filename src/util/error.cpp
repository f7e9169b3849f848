/*
 * Builds error values whose text and identity are separate, and chains them by wrapping. An errno
 * yields both a text and, where one matches, a kind; Wrap puts a message in front and keeps the
 * cause behind it. Message, Is and FindErrno then follow that chain from the outermost error
 * inwards.
 */
#include "util/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace quarvel::util {

// Identity is the address of these objects, not their text: an EEXIST error reads "file exists"
// yet matches kErrExist.
const ErrorKind kErrNotExist{"file does not exist"};
const ErrorKind kErrExist{"file already exists"};
const ErrorKind kErrPermission{"permission denied"};
const ErrorKind kErrEOF{"EOF"};
const ErrorKind kErrContextCanceled{"context canceled"};
const ErrorKind kErrDeadlineExceeded{"context deadline exceeded"};
const ErrorKind kErrBrokenPipe{"broken pipe"};

namespace {

// Go's syscall texts are the lower-case strerror texts.
std::string errnoText(int err) {
  switch (err) {
    case ENOENT:
      return "no such file or directory";
    case EEXIST:
      return "file exists";
    case EACCES:
      return "permission denied";
    case EPERM:
      return "operation not permitted";
    case EPIPE:
      return "broken pipe";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ENOTEMPTY:
      return "directory not empty";
    default:
      break;
  }
  char buf[256];
#ifdef _WIN32
  const char* s = strerror_s(buf, sizeof buf, err) == 0 ? buf : nullptr;
#else
  // This form of strerror_r returns the text's address, which need not be buf, so only s is read.
  const char* s = strerror_r(err, buf, sizeof buf);
#endif
  std::string out = s ? s : "unknown error";
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

// Several codes can share a kind, such as EACCES and EPERM. A null result leaves the error with
// its text and errno but no identity to match.
const ErrorKind* errnoKind(int err) {
  switch (err) {
    case ENOENT:
      return &kErrNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return &kErrExist;
    case EACCES:
    case EPERM:
      return &kErrPermission;
    case EPIPE:
      return &kErrBrokenPipe;
    default:
      return nullptr;
  }
}

}  // namespace

Error Error::FromErrno(int err) {
  Error e(errnoText(err), errnoKind(err));
  e.errno_ = err;
  return e;
}

Error Error::FromErrno(int err, std::string_view op, std::string_view path) {
  // ENOENT with "open" and "a.txt" reads "open a.txt: no such file or directory". Kind and errno
  // sit on the wrapped cause, so use Is and FindErrno on the result, not Kind and Errno.
  std::string ctx = path.empty() ? std::string(op) : fmt::format("{} {}", op, path);
  return Wrap(ctx, FromErrno(err));
}

std::string Error::Message() const {
  if (!cause_) return msg_;
  std::string out = msg_;
  out += ": ";
  out += cause_->Message();
  return out;
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

int Error::FindErrno() const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

Error Wrap(std::string_view context, Error cause) {
  Error e{std::string(context)};
  // The cause is shared and const, so copies of the error share one chain.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace quarvel::util
