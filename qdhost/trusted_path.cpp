/*
 * Resolves a path one component at a time from "/" through O_PATH descriptors. It refuses any
 * directory not owned by root or the effective user, and any that group or others may write
 * without the sticky bit, and it can make missing directories with mode 0755. Link targets are
 * read and queued as components, not followed by the kernel, at most 40 times and only for links
 * owned by root or the effective user. open_trusted_file walks a path's directory part this way,
 * then opens the last name relative to that descriptor without following links, comparing device
 * and inode before and after the open.
 */
#include "qdhost/trusted_path.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace qdhost {

namespace {

// Links followed on the way, at most (as the system's own lookup allows).
constexpr int kMaxLinks = 40;

// Owns one descriptor and closes it on destruction or reset; copying is deleted so a descriptor
// has one owner.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    // Takes the other's descriptor before closing the held one, leaving the other empty.
    reset(o.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

private:
  int fd_;
};

std::string mode_text(const struct ::stat& st) {
  char mode[8];
  // Four octal digits of the permission and special bits, e.g. 1777 for a sticky directory anyone
  // may write; eight bytes hold them and the terminator.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

std::string not_trusted(const std::string& at, const struct ::stat& st, const char* toward) {
  return at + ": belongs to uid " + std::to_string(st.st_uid) + "; every directory on the way to " +
         toward + " must belong to root or to qdhost's user (uid " + std::to_string(::geteuid()) +
         ")";
}

void push_components(std::deque<std::string>& todo, const std::string& path) {
  std::vector<std::string> parts;
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) {
      end = path.size();
    }
    if (end > pos) {
      parts.push_back(path.substr(pos, end - pos));
    }
    pos = end + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const std::string& p : parts) {
    s += "/" + p;
  }
  return s.empty() ? "/" : s;
}

std::string child(const std::vector<std::string>& parts, const std::string& name) {
  return parts.empty() ? "/" + name : joined(parts) + "/" + name;
}

} // namespace

bool trusted_owner(uid_t owner) {
  return owner == 0 || owner == ::geteuid();
}

bool others_may_write(const struct ::stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string others_write_refusal(const std::string& at, const struct ::stat& st,
                                 const std::string& rule) {
  return at + ": group or others may write to it (mode " + mode_text(st) + "); " + rule;
}

// One component at a time through descriptors, so that each check is made on the very
// directory the next step starts from.
bool walk_trusted(const std::string& given, bool create, const char* toward, TrustedDir* out,
                  int* err, std::string* why) {
  auto refuse = [&](int e, std::string text) {
    *err = e;
    *why = std::move(text);
    return false;
  };
  if (given.empty()) {
    return refuse(EINVAL, std::string("no path to ") + toward);
  }
  std::deque<std::string> todo;
  push_components(todo, given);
  // A relative path gets the working directory's components ahead of its own, so the walk still
  // starts from "/" and checks every directory above the working one.
  if (given.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return refuse(errno, std::string("the working directory: ") + std::strerror(errno));
    }
    push_components(todo, cwd);
  }
  std::vector<std::string> at; // the components of where `cur` is, without links
  Fd cur;
  struct ::stat st {};
  // Restarts at "/": clears the recorded components and leaves the root's status in st for the
  // checks at the loop top; returns the errno, or 0.
  auto from_root = [&]() -> int {
    at.clear();
    cur.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0 || ::fstat(cur.get(), &st) != 0) {
      return errno;
    }
    return 0;
  };
  if (int e = from_root()) {
    return refuse(e, std::string("/: ") + std::strerror(e));
  }
  int links = 0;
  for (;;) {
    const std::string here = joined(at);
    // Runs on the directory cur holds, the root on the first pass, before any name inside it is
    // looked up.
    if (!trusted_owner(st.st_uid)) {
      return refuse(EPERM, not_trusted(here, st, toward));
    }
    // Group or other write passes only with the sticky bit: mode 1777 passes, 0777 is refused.
    if (others_may_write(st) && (st.st_mode & S_ISVTX) == 0) {
      return refuse(EPERM,
                    others_write_refusal(here, st,
                                         std::string("every directory on the way to ") + toward +
                                             " must be writable by its owner alone, or "
                                             "sticky"));
    }
    // Past ".", ".." and what is already walked.
    while (!todo.empty() && (todo.front() == "." || todo.front() == "..")) {
      // A ".." at the root is dropped without moving; elsewhere the parent is reopened through the
      // descriptor, not by name.
      if (todo.front() == ".." && !at.empty()) {
        cur.reset(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (cur.get() < 0 || ::fstat(cur.get(), &st) != 0) {
          return refuse(errno, here + "/..: " + std::strerror(errno));
        }
        at.pop_back(); // checked on the way down
      }
      todo.pop_front();
    }
    if (todo.empty()) {
      break;
    }
    const std::string name = todo.front();
    todo.pop_front();
    const std::string path = child(at, name);
    // With O_PATH and O_NOFOLLOW a link opens as itself, so its owner can be checked and its
    // target read below.
    Fd next(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 && errno == ENOENT && create) {
      // Programs of every user must reach what is made here. Where others may write (a
      // sticky directory), whoever made the name first owns it: the check above sees to that.
      if (::mkdirat(cur.get(), name.c_str(), 0755) == 0) {
        ::fchmodat(cur.get(), name.c_str(), 0755, 0);
        // Only directories this call made are recorded; EEXIST means the name appeared meanwhile,
        // and it is reopened and checked like any found entry.
        out->made.push_back(path);
      } else if (errno != EEXIST) {
        return refuse(errno, path + ": " + std::strerror(errno));
      }
      next.reset(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (next.get() < 0 || ::fstat(next.get(), &st) != 0) {
      return refuse(errno, path + ": " + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      if (!trusted_owner(st.st_uid)) {
        return refuse(EPERM, not_trusted(path, st, toward));
      }
      char target[PATH_MAX];
      // An empty name reads the link the O_PATH descriptor refers to; a result filling the buffer
      // may be truncated and is refused, as is a 41st link.
      const ssize_t n = ::readlinkat(next.get(), "", target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || ++links > kMaxLinks) {
        return refuse(ELOOP, path + ": " + std::strerror(ELOOP));
      }
      const std::string to(target, static_cast<std::size_t>(n));
      push_components(todo, to);
      // An absolute target restarts from "/"; a relative one continues from cur, whose status is
      // fetched again because st now holds the link's.
      if (to.front() == '/') {
        if (int e = from_root()) {
          return refuse(e, std::string("/: ") + std::strerror(e));
        }
      } else if (::fstat(cur.get(), &st) != 0) {
        return refuse(errno, joined(at) + ": " + std::strerror(errno));
      }
      continue; // the directory the link sits in has passed already; checked again, harmlessly
    }
    if (!S_ISDIR(st.st_mode)) {
      return refuse(ENOTDIR, path + ": " + std::strerror(ENOTDIR));
    }
    cur = std::move(next);
    at.push_back(name);
  }
  // The caller owns the returned descriptor; path lists the real components walked, without links
  // or dots.
  out->fd = cur.release();
  out->path = joined(at);
  out->st = st;
  return true;
}

int open_trusted_file(const std::string& path, int flags, int* err, std::string* why,
                      OpenedFile* opened) {
  auto refuse = [&](int e, std::string text) {
    *err = e;
    *why = std::move(text);
    return -1;
  };
  // Splits at the last '/': "a/b" gives "a" and "b", "/x" gives "/" and "x", "x" gives "." and
  // "x"; a trailing slash leaves an empty name.
  const std::size_t slash = path.rfind('/');
  const std::string dir_path = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return refuse(EISDIR, path + ": " + std::strerror(EISDIR));
  }
  TrustedDir dir;
  if (!walk_trusted(dir_path, false, "a far-end file", &dir, err, why)) {
    return -1;
  }
  const Fd dir_fd(dir.fd);
  const std::string at = dir.path == "/" ? "/" + name : dir.path + "/" + name;
  const bool shared = others_may_write(dir.st); // sticky, or the walk would have refused it
  // O_NOFOLLOW also refuses a link put in place of the name between the checks below and the open.
  flags |= O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  struct ::stat before {};
  if (::fstatat(dir_fd.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      return refuse(errno, at + ": " + std::strerror(errno));
    }
    // Made new: whoever made the name first would make this fail.
    const int fd = ::openat(dir_fd.get(), name.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      return refuse(errno, at + ": " + std::strerror(errno));
    }
    if (opened != nullptr) {
      *opened = {at, true};
    }
    return fd;
  }
  if (S_ISLNK(before.st_mode)) {
    return refuse(ELOOP, at + ": a symbolic link; a far-end file is never opened through one");
  }
  if (shared && !trusted_owner(before.st_uid)) {
    return refuse(EPERM, at + ": belongs to uid " + std::to_string(before.st_uid) +
                             "; in a directory others may write to, a far-end file must belong "
                             "to root or to qdhost's user (uid " +
                             std::to_string(::geteuid()) + ")");
  }
  // A file with more than one link is also named elsewhere, so in a shared directory only
  // single-link files pass.
  if (shared && !S_ISDIR(before.st_mode) && before.st_nlink > 1) {
    return refuse(EPERM, at + ": has " + std::to_string(before.st_nlink) +
                             " links; in a directory others may write to, a far-end file "
                             "must have no other");
  }
  Fd fd(::openat(dir_fd.get(), name.c_str(), flags));
  if (fd.get() < 0) {
    return refuse(errno, at + ": " + std::strerror(errno));
  }
  struct ::stat now {};
  // Matching device and inode show the opened file is the one fstatat examined; otherwise the
  // descriptor is closed and EAGAIN returned.
  if (::fstat(fd.get(), &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino) {
    return refuse(EAGAIN, at + ": replaced while it was opened");
  }
  if (opened != nullptr) {
    *opened = {at, false};
  }
  return fd.release();
}

} // namespace qdhost
