// A file at the far end of a port: what the port sends is appended to it, nothing comes
// back. A printer that prints into a file, or a witness for checks of what left a port.
//
// Opened only on a path no other user can change (qdhost/trusted_path.h), never through a
// link. Never blocks: the path is opened and written non-blocking. A FIFO that nobody reads
// yet is held open by qdhost itself, so what the port sends waits in it for a reader. While
// the file takes no more (a full FIFO, a slow device), the port's output is held, as on a
// line held by flow control, and goes on once the file takes more: the descriptor is watched
// where the engine's calls run (the kernel's CPU thread), and nothing is lost. A regular file
// ignores O_NONBLOCK, and a write to it can still wait on the disk (writeback throttling, a
// network file system, a frozen one): a thread of its own writes it, and the port's output is
// held while more than kHoldAt bytes wait. That thread gets a bounded time to finish
// (finish()); one still in a write the system holds then is left to it, and what it held is
// dropped and counted. A write that fails for good (a full disk, a FIFO whose reader left)
// loses what it carried.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kemu/host_watch.h"
#include "qdemu/engine_host.h"
#include "qdemu/far_end.h"
#include "qdhost/trusted_path.h"

namespace qdhost {

class FileFarEnd final : public qdemu::FarEnd,
                         private kemu::HostWatcher,
                         public std::enable_shared_from_this<FileFarEnd> {
public:
  // What a regular file's writer calls in place of write(2): a test seam, to hold a write
  // as a frozen file system would.
  using Write = std::function<ssize_t(int fd, const std::uint8_t* p, std::size_t n)>;

  // Opens (creates) the file for appending, served where `host` runs the engine's calls;
  // null with *why set when that fails or the path cannot be trusted.
  static std::shared_ptr<FileFarEnd> open(const std::string& path, qdemu::EngineHost& host,
                                          std::string* why, Write write = nullptr);
  // The two halves of open, for whoever opens before the kernel runs: the descriptor (-1 with
  // *why set; `opened` says what it is), then the far end that owns it.
  static int open_path(const std::string& path, std::string* why, OpenedFile* opened = nullptr);
  static std::shared_ptr<FileFarEnd> adopt(int fd, const std::string& path, qdemu::EngineHost& host,
                                           Write write = nullptr);
  // Finishes within the bound kFinishWithin, if finish() has not run.
  ~FileFarEnd() override;
  FileFarEnd(const FileFarEnd&) = delete;
  FileFarEnd& operator=(const FileFarEnd&) = delete;

  const std::string& path() const { return path_; }

  // qdemu::FarEnd
  void attached(qdemu::PortLink& port) override { port_ = &port; }
  void detached() override { port_ = nullptr; }
  void transmit(std::span<const std::uint8_t> bytes) override;
  bool holds_output() const override { return s_->held; }

  // Once the port has let go: what waits gets until `until` to be written. What is not
  // written by then (a writer still in a write the system holds, which is left to it; a
  // FIFO nobody read) is dropped: its size, also counted in lost(). Later transmits are
  // lost.
  std::uint64_t finish(std::chrono::steady_clock::time_point until);

  // Bytes lost to a write that failed for good or was dropped by finish().
  std::uint64_t lost() const { return s_->lost; }

  static constexpr std::chrono::seconds kFinishWithin{2};

private:
  // A regular file waits this much in memory before the port's output is held.
  static constexpr std::size_t kHoldAt = 64 * 1024;

  // What a regular file's writer thread uses: it lives as long as the last of the two, so
  // that a writer left in a write outlives the far end harmlessly.
  struct Shared {
    Shared(int f, Write w) : fd(f), write(std::move(w)) {}
    ~Shared();
    const int fd;
    const Write write;
    std::atomic<bool> held{false};
    std::atomic<std::uint64_t> lost{0};
    std::mutex mu;
    std::vector<std::uint8_t> backlog; // what the file did not take yet
    std::size_t in_write = 0;          // of what a write under way carries, not yet taken
    std::condition_variable more;      // backlog or stopping changed
    std::condition_variable ended;     // done
    bool stopping = false;             // finish() has begun
    bool done = false;                 // the writer has returned
    bool abandoned = false;            // finish() gave up waiting for it
    FileFarEnd* owner = nullptr;       // to tell when the file takes more; null once finishing
  };

  FileFarEnd(qdemu::EngineHost& host, std::shared_ptr<Shared> s, std::string path)
      : host_(host), s_(std::move(s)), path_(std::move(path)) {}
  void ready(unsigned events) override;
  // Writes what waits, as far as the file takes it; s_->mu held. A write that fails for
  // good loses what waits, counted in lost.
  void flush_locked();
  // A regular file's writer thread: writes what waits until stopping, then what is left.
  static void write_out(const std::shared_ptr<Shared>& s);
  // The port may send again: told where the engine's calls run.
  void tell_ready();

  qdemu::EngineHost& host_;
  const std::shared_ptr<Shared> s_;
  const std::string path_;
  qdemu::PortLink* port_ = nullptr; // kernel contexts only

  std::thread writer_; // a regular file's only, until finish()
  bool regular_ = false;

  kemu::HostWatch watch_; // while the file takes no more; last, so that it goes first
};

} // namespace qdhost
