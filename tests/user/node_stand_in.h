// A node's server for tests of the library on its own: a socket named as a node in a device
// directory of the test's, served by a thread, that answers open, write and close as qdhost
// would and records what each request carried. $QD_DEVDIR names the directory while it lives.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qdev/wire.h"

namespace usertest {

class StandInNode {
public:
  StandInNode();
  ~StandInNode();
  StandInNode(const StandInNode&) = delete;
  StandInNode& operator=(const StandInNode&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path() const { return dir_ + "/ttyc20"; } // the node

  // A request, with the ids the kernel attested for it.
  struct Request {
    qdev::wire::Op op;
    uid_t uid;
    gid_t gid;
  };
  std::vector<Request> requests() const;

private:
  void serve();

  std::string dir_;
  int listener_ = -1;
  int stop_[2] = {-1, -1}; // a byte on it ends serve()
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::thread server_; // last: it goes first
};

} // namespace usertest
