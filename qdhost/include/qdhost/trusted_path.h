// Paths no other user can change: the device directory and the far-end files of the topology.
//
// Whoever may change any directory on the way to a path could put a directory or file of
// their own in its place. So every directory from / down to it must belong to root or to
// qdhost's user and be writable by no group or other, unless it is sticky (such as /tmp),
// since nobody else may then rename or remove what it holds. A symbolic link among the
// directories must belong to root or to qdhost's user too, and is followed. Each step is
// taken through a descriptor of the directory just checked.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace qdhost {

// A directory the walk reached and trusts.
struct TrustedDir {
  int fd = -1;      // O_PATH, the caller's to close
  std::string path; // absolute, without links
  struct ::stat st {};
  std::vector<std::string> made; // directories the walk created, absolute, in order
};

// Walks to the directory `path` (made absolute against the working directory), checking
// every directory on the way and the directory itself as above. With `create`, what is
// missing is made, each new directory 0755 whatever the umask. `toward` names what lies at
// the end in the refusals ("the device directory"). False with *err set to an errno and
// *why naming the component refused.
bool walk_trusted(const std::string& path, bool create, const char* toward, TrustedDir* out,
                  int* err, std::string* why);

// What open_trusted_file opened.
struct OpenedFile {
  std::string path;     // absolute, without links
  bool created = false; // made new by this open
};

// Opens the file at `path` with `flags` (O_WRONLY, O_RDWR, ..., without O_CREAT), making it
// 0644 when it does not exist. Its directory must pass walk_trusted; the file itself is never
// reached through a link, and in a directory others may write to (a sticky one) it must
// belong to root or to qdhost's user and have no other link, unless made new here. The
// descriptor (and, given `opened`, what it is), or -1 with *err and *why set as by
// walk_trusted.
int open_trusted_file(const std::string& path, int flags, int* err, std::string* why,
                      OpenedFile* opened = nullptr);

// The rule's parts, for the last step of whoever walks.
bool trusted_owner(uid_t owner);
bool others_may_write(const struct ::stat& st);
// "PATH: group or others may write to it (mode 0777); RULE"
std::string others_write_refusal(const std::string& at, const struct ::stat& st,
                                 const std::string& rule);

} // namespace qdhost
