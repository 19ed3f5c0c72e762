// A file at the far end of a port: what the port sends is appended to it, nothing comes
// back. A printer that prints into a file, or a witness for checks of what left a port.
//
// Opened only on a path no other user can change (qdhost/trusted_path.h), never through a
// link. Never blocks: the path is opened and written non-blocking. A FIFO is always held open
// for reading by qdhost too, so what the port sends waits in it for the next reader, whoever
// read it before. While the file takes no more (a full FIFO, a slow device), the port's
// output is held, as on a line held by flow control, and goes on once the file takes more:
// the descriptor is watched where the engine's calls run (the kernel's CPU thread), and
// nothing is lost. A regular file ignores O_NONBLOCK, and a write to it can still wait on the
// disk (writeback throttling, a network file system, a frozen one): a thread of its own
// writes it, and the port's output is held while more than kHoldAt bytes wait.
//
// A write that fails (a full disk, a quota, EIO) holds the port's output too: the write is
// tried again after a back-off growing to a second (on the writer's thread, or on the
// engine's clock for other files), and the log says once a second at most that the file
// refuses, and when it takes writes again. Only the stop drops anything: the writer gets a
// bounded time (finish()); what it still holds then is dropped, counted and logged.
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
#include "qdemu/clock.h"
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

  const std::string& path() const { return s_->path; }

  // qdemu::FarEnd
  void attached(qdemu::PortLink& port) override { port_ = &port; }
  void detached() override { port_ = nullptr; }
  void transmit(std::span<const std::uint8_t> bytes) override;
  bool holds_output() const override { return s_->held; }

  // Once the port has let go: what waits gets until `until` to be written. What is not
  // written by then (a writer still in a write the system holds, which is left to it; a
  // FIFO nobody read; a file that refuses) is dropped and logged with the path and the
  // cause: its size, also counted in lost(). Later transmits are lost.
  std::uint64_t finish(std::chrono::steady_clock::time_point until);

  // Bytes dropped by finish() or sent after it.
  std::uint64_t lost() const { return s_->lost; }

  static constexpr std::chrono::seconds kFinishWithin{2};

private:
  // A regular file waits this much in memory before the port's output is held.
  static constexpr std::size_t kHoldAt = 64 * 1024;
  // A write that failed is tried again after this, doubled each time up to kRetryAtMost.
  static constexpr std::chrono::milliseconds kRetryFirst{10};
  static constexpr std::chrono::milliseconds kRetryAtMost{1000};
  // How often the log may say that a file refuses.
  static constexpr std::chrono::seconds kSayEvery{1};

  // What the far end and a regular file's writer thread share: it lives as long as the last
  // of the two, so that a writer left in a write outlives the far end harmlessly.
  struct Shared {
    Shared(int f, Write w, std::string p) : fd(f), write(std::move(w)), path(std::move(p)) {}
    ~Shared();
    // A write failed with err (EAGAIN: the file is full, as flow control, and unsaid), or
    // one succeeded: told in the log, at most once every kSayEvery. mu held.
    void refused(int err);
    void took();
    const int fd;
    const Write write;
    const std::string path;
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
    int failing = 0;                   // the errno of the last write, until one succeeds
    bool said_held = false;            // the log said the file refuses, not yet that it takes
    std::chrono::steady_clock::time_point said_at{}; // of the last line about it
  };

  FileFarEnd(qdemu::EngineHost& host, std::shared_ptr<Shared> s) : host_(host), s_(std::move(s)) {}
  void ready(unsigned events) override;
  // Other than a regular file's, on the engine's side; s_->mu held. Writes what waits, as
  // far as the file takes it: 0, or the errno that stopped it.
  int flush_locked();
  // What flush_locked left waits: for room (EAGAIN, watched unless the descriptor reports
  // a hang-up or error) or for a retry.
  void hold_locked(int err, bool hung = false);
  // The retry, on the engine's clock.
  void retry();
  // A regular file's writer thread: writes what waits until stopping, then what is left.
  static void write_out(const std::shared_ptr<Shared>& s);
  // The port may send again: told where the engine's calls run.
  void tell_ready();

  qdemu::EngineHost& host_;
  const std::shared_ptr<Shared> s_;
  qdemu::PortLink* port_ = nullptr; // kernel contexts only
  qdemu::Tick retry_after_ = 0;     // the last retry's back-off, 0 once written; s_->mu held

  std::thread writer_; // a regular file's only, until finish()
  bool regular_ = false;

  kemu::HostWatch watch_; // while the file takes no more; last, so that it goes first
};

} // namespace qdhost
