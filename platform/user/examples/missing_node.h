// What portcheck and withport add when a node is not there: the directory they looked in and
// the likely cause, since "No such file or directory" alone does not say that no qdhost
// serves it.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qdev/qdev.h"

inline void explain_missing_node(const char* program, const std::string& path, int err) {
  const std::string socket = qdev::node_socket_path(path.c_str());
  if ((err != ENOENT && err != ENOTDIR) || socket.empty()) {
    return; // not a node's absence: the first line says it all
  }
  const std::string dir = qdev::device_dir();
  const std::string name = socket.substr(dir.size() + 1);
  const char* env = std::getenv("QD_DEVDIR");
  if (env != nullptr && *env != '\0') {
    std::fprintf(stderr,
                 "%s: no node %s in %s (QD_DEVDIR): no qdhost serves that directory, or it "
                 "has no such node\n",
                 program, name.c_str(), dir.c_str());
  } else {
    std::fprintf(stderr,
                 "%s: no node %s in %s: QD_DEVDIR is not set; set it to the directory a "
                 "running qdhost serves (its --devdir)\n",
                 program, name.c_str(), dir.c_str());
  }
}
