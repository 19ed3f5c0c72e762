#include "qdhost/file_far_end.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kemu/host_log.h"
#include "qdhost/trusted_path.h"

namespace qdhost {

namespace {

ssize_t put(int fd, const FileFarEnd::Write& write, const std::uint8_t* p, std::size_t n) {
  return write ? write(fd, p, n) : ::write(fd, p, n);
}

} // namespace

FileFarEnd::Shared::~Shared() {
  ::close(fd);
}

void FileFarEnd::Shared::refused(int err) {
  failing = err;
  const auto now = std::chrono::steady_clock::now();
  if (err == EAGAIN || said_held || (said_at != decltype(said_at){} && now - said_at < kSayEvery)) {
    return;
  }
  said_held = true;
  said_at = now;
  kemu::log_text("qdhost: " + path + ": " + std::strerror(err) + ": the port's output is held\n");
}

void FileFarEnd::Shared::took() {
  failing = 0;
  if (said_held) {
    said_held = false;
    said_at = std::chrono::steady_clock::now();
    kemu::log_text("qdhost: " + path + ": takes writes again; the port's output goes on\n");
  }
}

int FileFarEnd::open_path(const std::string& path, std::string* why, OpenedFile* opened) {
  int err = 0;
  const int fd = open_trusted_file(path, O_WRONLY | O_APPEND | O_NONBLOCK, &err, why, opened);
  struct ::stat st {};
  if (fd < 0 ? err != ENXIO : ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    return fd;
  }
  // A FIFO (ENXIO: nobody reads it yet) is held open for reading too: what the port sends
  // then waits for its next reader, and a reader that leaves takes nothing with it.
  int rw = open_trusted_file(path, O_RDWR | O_NONBLOCK, &err, why, opened);
  if (fd >= 0) {
    struct ::stat now {};
    if (rw >= 0 && (::fstat(rw, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
      ::close(rw);
      rw = -1;
      *why = path + ": replaced while it was opened";
    }
    ::close(fd);
  }
  return rw;
}

std::shared_ptr<FileFarEnd> FileFarEnd::adopt(int fd, const std::string& path,
                                              qdemu::EngineHost& host, Write write) {
  auto s = std::make_shared<Shared>(fd, std::move(write), path);
  std::shared_ptr<FileFarEnd> f(new FileFarEnd(host, s));
  struct ::stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    f->regular_ = true;
    s->owner = f.get();
    f->writer_ = std::thread([s] { write_out(s); });
  } else {
    f->watch_ = host.watch(fd, f.get());
  }
  return f;
}

std::shared_ptr<FileFarEnd> FileFarEnd::open(const std::string& path, qdemu::EngineHost& host,
                                             std::string* why, Write write) {
  const int fd = open_path(path, why);
  return fd < 0 ? nullptr : adopt(fd, path, host, std::move(write));
}

FileFarEnd::~FileFarEnd() {
  if (writer_.joinable()) {
    finish(std::chrono::steady_clock::now() + kFinishWithin);
  }
  watch_.unwatch(); // no callback runs from here on
}

std::uint64_t FileFarEnd::finish(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->stopping = true;
  s_->owner = nullptr;
  if (writer_.joinable()) {
    s_->more.notify_one();
    if (s_->ended.wait_until(lk, until, [&] { return s_->done; })) {
      lk.unlock();
      writer_.join();
      return 0;
    }
    writer_.detach(); // left in a write the system holds, to end when that returns
    s_->abandoned = true;
    s_->more.notify_one(); // or in its back-off
  } else {
    // Written from here meanwhile: the port has let go, and retries end with stopping.
    auto back_off = kRetryFirst;
    for (int err = 0; !s_->backlog.empty() && (err = flush_locked()) != 0;) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= left.zero()) {
        break;
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
          std::min<std::chrono::steady_clock::duration>(left, back_off));
      lk.unlock();
      pollfd room{s_->fd, POLLOUT, 0}; // for a refusal, only the back-off
      ::poll(&room, err == EAGAIN ? 1 : 0, static_cast<int>(wait.count()));
      lk.lock();
      back_off = std::min(back_off * 2, kRetryAtMost);
    }
  }
  const std::uint64_t dropped = s_->backlog.size() + s_->in_write;
  s_->backlog.clear();
  s_->in_write = 0;
  s_->lost += dropped;
  if (dropped != 0) {
    const int err = s_->failing;
    kemu::log_text(
        "qdhost: " + s_->path + ": " + std::to_string(dropped) + " bytes dropped: " +
        (err != 0 && err != EAGAIN ? std::strerror(err) : "the file took no more writes in time") +
        "\n");
  }
  return dropped;
}

void FileFarEnd::write_out(const std::shared_ptr<Shared>& s) {
  std::unique_lock<std::mutex> lk(s->mu);
  std::vector<std::uint8_t> chunk;
  for (;;) {
    s->more.wait(lk, [&] { return s->stopping || !s->backlog.empty(); });
    if (s->backlog.empty()) {
      break; // stopping, and all is written
    }
    chunk.clear();
    chunk.swap(s->backlog);
    s->in_write = chunk.size();
    std::size_t done = 0;
    auto back_off = kRetryFirst;
    while (done < chunk.size()) {
      lk.unlock();
      const ssize_t n = put(s->fd, s->write, chunk.data() + done, chunk.size() - done);
      const int err = errno;
      lk.lock();
      if (s->abandoned) {
        return; // given up while the write was held: what it carried is counted already
      }
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        s->in_write = chunk.size() - done;
        s->took();
        back_off = kRetryFirst;
        continue;
      }
      if (n < 0 && err == EINTR) {
        continue;
      }
      // The file takes no more for now: the port waits, as for a line that stopped reading.
      s->refused(n < 0 ? err : EAGAIN);
      s->held = true;
      const bool was_stopping = s->stopping;
      s->more.wait_for(lk, back_off, [&] { return s->abandoned || s->stopping != was_stopping; });
      if (s->abandoned) {
        return;
      }
      back_off = std::min(back_off * 2, kRetryAtMost);
    }
    if (s->owner != nullptr && s->held && s->backlog.size() < kHoldAt) {
      s->held = false;
      s->owner->tell_ready();
    }
  }
  s->done = true;
  s->ended.notify_all();
}

void FileFarEnd::tell_ready() {
  host_.post([weak = weak_from_this()] {
    const auto self = weak.lock(); // gone: nobody to tell
    if (self != nullptr && self->port_ != nullptr) {
      self->port_->far_end_ready();
    }
  });
}

int FileFarEnd::flush_locked() {
  std::vector<std::uint8_t>& backlog = s_->backlog;
  std::size_t done = 0;
  int err = 0;
  while (done < backlog.size()) {
    const ssize_t n = put(s_->fd, s_->write, backlog.data() + done, backlog.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      err = n < 0 ? errno : EAGAIN;
      break;
    }
  }
  backlog.erase(backlog.begin(), backlog.begin() + static_cast<long>(done));
  if (err != 0) {
    s_->refused(err);
  } else {
    s_->took();
  }
  return err;
}

void FileFarEnd::hold_locked(int err, bool hung) {
  s_->held = true;
  if (err == EAGAIN && !hung && watch_.want(EPOLLOUT)) {
    return;
  }
  // A refusal, or nothing to watch with: tried again on the engine's clock.
  const qdemu::Tick most = qdemu::kTicksPerSecond * kRetryAtMost.count() / 1000;
  retry_after_ = std::clamp<qdemu::Tick>(retry_after_ * 2, 1, most);
  qdemu::Clock& clock = host_.clock();
  clock.call_at(clock.now() + retry_after_, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) {
      self->retry();
    }
  });
}

// A kernel context: the port is told at once.
void FileFarEnd::retry() {
  std::lock_guard<std::mutex> lk(s_->mu);
  if (s_->stopping) {
    return;
  }
  if (const int err = flush_locked(); err != 0) {
    hold_locked(err);
    return;
  }
  retry_after_ = 0;
  s_->held = false;
  if (port_ != nullptr) {
    port_->far_end_ready();
  }
}

void FileFarEnd::transmit(std::span<const std::uint8_t> bytes) {
  std::lock_guard<std::mutex> lk(s_->mu);
  if (s_->stopping) {
    s_->lost += bytes.size();
    return;
  }
  s_->backlog.insert(s_->backlog.end(), bytes.begin(), bytes.end());
  if (regular_) {
    s_->more.notify_one();
    s_->held = s_->held || s_->backlog.size() >= kHoldAt;
    return;
  }
  if (s_->held) {
    return; // the watch or the retry writes it
  }
  if (const int err = flush_locked(); err != 0) {
    hold_locked(err);
  }
}

// On the CPU thread, outside every kernel context.
void FileFarEnd::ready(unsigned events) {
  std::lock_guard<std::mutex> lk(s_->mu);
  const int err = flush_locked();
  const bool hung = (events & (EPOLLERR | EPOLLHUP)) != 0; // would come back at once
  if (err == EAGAIN && !hung) {
    return; // watched until there is room
  }
  watch_.unwatch();
  if (err != 0) {
    hold_locked(err, hung);
    return;
  }
  retry_after_ = 0;
  s_->held = false;
  tell_ready();
}

} // namespace qdhost
