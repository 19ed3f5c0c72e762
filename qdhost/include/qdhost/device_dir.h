// The device directory, checked once from / down (qdhost/trusted_path.h) and from then on
// used only through a descriptor of it. The directory itself may be written by qdhost's user
// alone, sticky or not.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qdhost {

class DeviceDir {
public:
  // Makes `path` absolute against the working directory, creates what is missing of it (each
  // new directory 0755, whatever the umask) and checks the whole way. Null, with *err set to
  // an errno and *why naming the component refused, when it cannot be trusted or made.
  static std::unique_ptr<DeviceDir> open(const std::string& path, int* err, std::string* why);
  ~DeviceDir();
  DeviceDir(const DeviceDir&) = delete;
  DeviceDir& operator=(const DeviceDir&) = delete;

  // The directory (a descriptor for the *at calls, not for reading).
  int fd() const { return fd_; }
  // Its absolute path without links: the sockets are bound under it.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return (path_ == "/" ? std::string() : path_) + "/" + name;
  }
  // For a start that is refused or stopped before it serves: removes the directories open()
  // made, deepest first, as far as they are empty.
  void remove_made() const;

private:
  DeviceDir(int fd, std::string path, std::vector<std::string> made)
      : fd_(fd), path_(std::move(path)), made_(std::move(made)) {}
  int fd_;
  std::string path_;
  std::vector<std::string> made_;
};

} // namespace qdhost
