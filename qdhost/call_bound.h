// The bound on the node server's calls in the kernel at once. Each is a kernel context with a
// stack of its own, two mappings (the stack and its guard page), so the host's limit on a
// process's mappings (vm.max_map_count) and on its address space bound them, whatever
// --max-connections allows. Internal to the node server.
//
// Room is kept for one close per connection beside the bound: a close is never refused,
// since its stream would stay open for good. Within the bound, one user may hold at most a
// share: the bound divided by the users with calls in the kernel, the caller counted, plus
// one, so that a user yet to come always finds room. A call refused for either is answered
// EAGAIN, as fork is past a process limit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace qdhost {

// What the host lets this process map, and what it maps now.
struct HostRoom {
  std::size_t max_map_count = 0;
  std::size_t maps_in_use = 0;
  std::size_t address_limit = 0; // RLIMIT_AS; 0 when there is none
  std::size_t address_in_use = 0;
};

// Read from /proc and getrlimit; an unreadable vm.max_map_count is taken as Linux's default.
HostRoom read_host_room();

struct CallBound {
  std::size_t calls = 0; // calls other than closes in the kernel at once
  std::string lowered;   // the start-up line when below what the connections could start
};

// From the host's room, less what qdhost maps besides the stacks; refused (with *error)
// when not even one client's calls fit beside every connection's close.
std::optional<CallBound> size_call_bound(const HostRoom& room, std::size_t max_connections,
                                         std::size_t max_buffered, std::string* error);

// The calls in the kernel, counted per user.
class CallShares {
public:
  enum class Verdict { kTaken, kBound, kShare };
  explicit CallShares(std::size_t bound = 0) : bound_(bound) {}
  Verdict take(uid_t uid);
  void give(uid_t uid); // one taken before
  std::size_t bound() const { return bound_; }
  // What uid may hold now, as its next call would be counted.
  std::size_t share(uid_t uid) const;

private:
  std::size_t bound_;
  std::size_t total_ = 0;
  std::unordered_map<uid_t, std::size_t> held_; // only users with calls in the kernel
};

} // namespace qdhost
