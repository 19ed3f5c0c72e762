#include "qdhost/file_far_end.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

int FileFarEnd::open_path(const std::string& path, std::string* why, OpenedFile* opened) {
  int err = 0;
  int fd = open_trusted_file(path, O_WRONLY | O_APPEND | O_NONBLOCK, &err, why, opened);
  if (fd < 0 && err == ENXIO) {
    // A FIFO nobody reads yet: held open for reading too, its reader finds what was sent.
    fd = open_trusted_file(path, O_RDWR | O_NONBLOCK, &err, why, opened);
  }
  return fd;
}

std::shared_ptr<FileFarEnd> FileFarEnd::adopt(int fd, const std::string& path,
                                              qdemu::EngineHost& host, Write write) {
  auto s = std::make_shared<Shared>(fd, std::move(write));
  std::shared_ptr<FileFarEnd> f(new FileFarEnd(host, s, path));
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
  }
  const std::uint64_t dropped = s_->backlog.size() + s_->in_write;
  s_->backlog.clear();
  s_->in_write = 0;
  s_->lost += dropped;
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
      } else if (n < 0 && err == EINTR) {
        continue;
      } else {
        s->lost += chunk.size() - done; // broken for good
        s->in_write = 0;
        break;
      }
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

void FileFarEnd::flush_locked() {
  std::vector<std::uint8_t>& backlog = s_->backlog;
  std::size_t done = 0;
  while (done < backlog.size()) {
    const ssize_t n = put(s_->fd, s_->write, backlog.data() + done, backlog.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break; // full: the rest waits for room
    } else {
      s_->lost += backlog.size() - done; // broken for good
      done = backlog.size();
    }
  }
  backlog.erase(backlog.begin(), backlog.begin() + static_cast<long>(done));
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
  flush_locked();
  if (s_->backlog.empty() || s_->held) {
    return;
  }
  // The port waits until the file takes more; without a watch it never would, so the rest
  // is lost instead.
  if (!watch_.want(EPOLLOUT)) {
    s_->lost += s_->backlog.size();
    s_->backlog.clear();
    return;
  }
  s_->held = true;
}

// On the CPU thread, outside every kernel context.
void FileFarEnd::ready(unsigned events) {
  std::lock_guard<std::mutex> lk(s_->mu);
  if ((events & (EPOLLERR | EPOLLHUP)) != 0 && (events & EPOLLOUT) == 0) {
    s_->lost += s_->backlog.size();
    s_->backlog.clear();
  } else {
    flush_locked();
  }
  if (!s_->backlog.empty()) {
    return;
  }
  watch_.unwatch();
  s_->held = false;
  tell_ready();
}

} // namespace qdhost
