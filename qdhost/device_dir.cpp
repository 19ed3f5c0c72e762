/*
 * Opens the device directory by a trusted walk from the given path. It refuses the directory when
 * users other than qdhost's may write it. It keeps the descriptor, the path and the directories
 * the walk made, and the destructor closes the descriptor.
 */
#include "qdhost/device_dir.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "qdhost/trusted_path.h"

namespace qdhost {

DeviceDir::~DeviceDir() {
  ::close(fd_);
}

std::unique_ptr<DeviceDir> DeviceDir::open(const std::string& given, int* err, std::string* why) {
  TrustedDir dir;
  if (!walk_trusted(given, true, "the device directory", &dir, err, why)) {
    return nullptr;
  }
  // No DeviceDir owns the descriptor yet, so it is closed here.
  if (others_may_write(dir.st)) {
    ::close(dir.fd);
    *err = EPERM;
    *why = others_write_refusal(dir.path, dir.st,
                                "a device directory must be writable by qdhost's user alone");
    return nullptr;
  }
  return std::unique_ptr<DeviceDir>(
      new DeviceDir(dir.fd, std::move(dir.path), std::move(dir.made)));
}

void DeviceDir::remove_made() const {
  // Newest first, so children go before their parents; rmdir fails on a directory that is not
  // empty, and that is ignored.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    ::rmdir(it->c_str());
  }
}

} // namespace qdhost
