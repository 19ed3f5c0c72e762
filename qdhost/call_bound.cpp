/*
 * Sizes the bound on calls the node server has in the kernel at once, and counts calls against it.
 * read_host_room reads the host's mapping and address-space limits and what is in use now.
 * size_call_bound turns that into a number of kernel contexts, sets one aside per connection for
 * closes, and returns the rest or an error. CallShares counts each admitted call per uid through
 * take and give.
 */
#include "call_bound.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "connection.h"
#include "kemu/kernel.h"

namespace qdhost {

namespace {

constexpr std::size_t kLinuxDefaultMaxMaps = 65530;
constexpr std::size_t kMapsPerStack = 2;
// What qdhost maps besides the requests' stacks while it serves: the interrupt contexts'
// stacks, threads and their heap arenas, the log's and far ends' writers.
constexpr std::size_t kSpareMaps = 1024;
constexpr std::size_t kSpareBytes = std::size_t{256} << 20;
// A buffer this large may be a mapping of its own (the heap's smallest mmap threshold):
// what the clients hold may be that many.
constexpr std::size_t kLargeBuffer = 128 * 1024;

std::string str(std::size_t n) {
  return std::to_string(n);
}

} // namespace

HostRoom read_host_room() {
  HostRoom room;
  room.max_map_count = kLinuxDefaultMaxMaps;
  if (std::ifstream in("/proc/sys/vm/max_map_count"); in) {
    std::size_t n = 0;
    if (in >> n && n > 0) {
      room.max_map_count = n;
    }
  }
  if (std::ifstream maps("/proc/self/maps"); maps) {
    // Each line of /proc/self/maps is one mapping, so the count of newlines is the number of
    // mappings in use.
    room.maps_in_use = static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>(), '\n'));
  }
  rlimit rl{};
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    room.address_limit = static_cast<std::size_t>(rl.rlim_cur);
  }
  if (std::ifstream statm("/proc/self/statm"); statm) {
    std::size_t pages = 0;
    statm >> pages;
    // The first field of statm is the process's total size in pages.
    room.address_in_use = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  }
  return room;
}

std::optional<CallBound> size_call_bound(const HostRoom& room, std::size_t max_connections,
                                         std::size_t max_buffered, std::string* error) {
  // Mappings that stacks cannot use. For example, 500 in use and 64 MiB buffered (512 large
  // buffers) reserve 500 + 1024 + 512 = 2036, leaving (65530 - 2036) / 2 = 31747 contexts.
  const std::size_t reserve = room.maps_in_use + kSpareMaps + max_buffered / kLargeBuffer;
  std::size_t contexts =
      room.max_map_count > reserve ? (room.max_map_count - reserve) / kMapsPerStack : 0;
  std::string limit = "vm.max_map_count " + str(room.max_map_count);
  if (room.address_limit != 0) {
    // One context's stack plus its guard page.
    const std::size_t stack_bytes =
        kemu::Kernel::stack_size() + static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t used = room.address_in_use + max_buffered + kSpareBytes;
    const std::size_t fit =
        room.address_limit > used ? (room.address_limit - used) / stack_bytes : 0;
    if (fit < contexts) {
      contexts = fit;
      limit = "the address space limit (" + str(room.address_limit >> 20) + " MiB)";
    }
  }
  const std::string connections = "--max-connections " + str(max_connections);
  const std::size_t least = max_connections + kMaxRunning; // every close, one client's calls
  if (contexts < least) {
    *error = limit + " leaves room for " + str(contexts) + " calls in the kernel, fewer than the " +
             str(least) + " that " + connections +
             " needs (a close for each connection, and one client's calls): lower " +
             "--max-connections or raise the limit";
    return std::nullopt;
  }
  CallBound b;
  // Closes are left out of the count, since their room is kept beside the bound.
  b.calls = contexts - max_connections;
  if (const std::size_t wanted = max_connections * kMaxRunning; b.calls < wanted) {
    b.lowered = "calls in the kernel at once: at most " + str(b.calls) + ", not the " +
                str(wanted) + " that " + connections + " allows, to fit " + limit;
  }
  return b;
}

CallShares::Verdict CallShares::take(uid_t uid) {
  // The overall bound is checked first, so a full server answers kBound even to a user within its
  // share.
  if (total_ >= bound_) {
    return Verdict::kBound;
  }
  const auto it = held_.find(uid);
  if (it != held_.end() && it->second >= share(uid)) {
    return Verdict::kShare;
  }
  ++held_[uid];
  ++total_;
  return Verdict::kTaken;
}

void CallShares::give(uid_t uid) {
  const auto it = held_.find(uid);
  // The uid must hold a call here. Its entry is erased at zero, so held_ lists only users with
  // calls in the kernel, which share relies on.
  if (--it->second == 0) {
    held_.erase(it);
  }
  --total_;
}

std::size_t CallShares::share(uid_t uid) const {
  // A caller that holds nothing yet counts itself. For example, a bound of 12 with one other user
  // holding gives 12 / (2 + 1) = 4. The floor of 1 still admits a call when the bound is small.
  const std::size_t users = held_.size() + (held_.contains(uid) ? 0 : 1);
  return std::max<std::size_t>(1, bound_ / (users + 1));
}

} // namespace qdhost
