// qdhost: boots the emulated kernel, builds the system (system_setup.h) and serves its device
// nodes until SIGTERM or SIGINT. Then every call waiting in the kernel gets a signal, every
// stream is closed (a close waits a few seconds at most for its port's output), the sockets
// go, the driver is unloaded, the far-end files and then the log get two seconds each to
// take what waits, and qdhost exits 0, whatever the ports and the file systems are doing. A
// refused qd.conf, topology (a far-end file on a path others could change included) or
// permission table, or a device directory it cannot trust or another qdhost serves, ends it
// with status 1 before anything is served, and removes the directories and far-end files it
// had made; the device directory's path is checked first of all (qdhost/device_dir.h). A
// signal before it serves ends it at once, with status 0, removing the same.
//
// Three host threads whatever the system's size (and a writer per regular far-end file, and
// while it starts one that watches for a stop): this one, which waits for the signal and
// then stops everything; the log's writer; and the kernel's CPU thread, which runs every
// kernel context and, between them, all host I/O: the node sockets (node_server.h), the pty
// far ends and the emulated Lanvara modules' TCP.
// Neither this thread nor the CPU thread ever writes to standard error: what they say waits
// in the log's buffer (kemu/host_log.h), so a reader that stops reading costs messages, and a
// write the system holds (standard error on a frozen file system) holds only the log's
// writer, never service or the stop.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kemu/console.h"
#include "kemu/ddi.h"
#include "kemu/host_log.h"
#include "kemu/kernel.h"
#include "qdhost/device_dir.h"
#include "qdhost/host_config.h"
#include "qdhost/minor_perm.h"
#include "qdhost/node_server.h"
#include "qdhost/standard_fds.h"
#include "qdhost/system_setup.h"

namespace {

// Room for every connection allowed and what the system holds besides (listeners, ptys,
// modules): as far as the hard limit lets the soft one go.
void raise_descriptor_limit(std::size_t connections) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return;
  }
  const rlim_t want = static_cast<rlim_t>(connections) + 1024;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

void say(const std::string& line) {
  kemu::log_text("qdhost: " + line + "\n");
}

void print_reports(kemu::Kernel& kernel) {
  for (const kemu::Report& r : kernel.take_reports()) {
    say("kernel: " + r.what);
  }
}

// What is left in the log gets a bounded time to go out at the end: a reader that has stopped,
// or a write the system holds, must not keep qdhost from exiting.
struct LogAtExit {
  ~LogAtExit() { kemu::end_log_writer(2000); }
};

// Waits for one of the signals; its number. Writes nothing.
int wait_for_signal(const sigset_t& signals) {
  for (;;) {
    if (const int sig = ::sigwaitinfo(&signals, nullptr); sig > 0) {
      return sig;
    }
  }
}

// A stop while qdhost starts. It cannot wait for the start-up to end (the kernel attaches
// every unit, seconds), nor cut it short: a thread of its own watches for the signals and
// gives the start up there and then, by `give_up`, which must not return. From end() on the
// signals wait for the main thread again, untaken. The thread writes nothing.
class StartUpStop {
public:
  StartUpStop(const sigset_t& signals, std::function<void(int sig)> give_up)
      : signals_(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK)),
        quit_(::eventfd(0, EFD_CLOEXEC)) {
    if (signals_ < 0 || quit_ < 0) {
      return; // no watcher: the signals wait for the main thread, as after end()
    }
    watcher_ = std::thread([this, give_up = std::move(give_up)] {
      pollfd fds[2] = {{signals_, POLLIN, 0}, {quit_, POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0) {
      }
      std::lock_guard<std::mutex> lk(mu_);
      signalfd_siginfo si{};
      if (!ended_ && ::read(signals_, &si, sizeof si) == sizeof si) {
        give_up(static_cast<int>(si.ssi_signo)); // the lock held: the main thread waits
      }
    });
  }
  ~StartUpStop() { end(); }
  StartUpStop(const StartUpStop&) = delete;
  StartUpStop& operator=(const StartUpStop&) = delete;

  // Start-up is over, served or refused.
  void end() {
    if (watcher_.joinable()) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        ended_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(quit_, &one, sizeof one);
      }
      watcher_.join();
    }
    for (int fd : {signals_, quit_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    signals_ = quit_ = -1;
  }

private:
  int signals_;
  int quit_;
  std::mutex mu_;
  bool ended_ = false;
  std::thread watcher_;
};

} // namespace

int main(int argc, char** argv) {
  if (!qdhost::fill_standard_descriptors()) {
    std::fprintf(stderr, "qdhost: /dev/null: %s\n", std::strerror(errno));
    return 1;
  }
  std::vector<const char*> args(argv + 1, argv + argc);
  std::string error;
  auto cfg = qdhost::parse_command_line(args, std::getenv("QD_DEVDIR"), &error);
  if (!cfg) {
    std::fprintf(stderr, "qdhost: %s\n%s\n", error.c_str(), qdhost::usage().c_str());
    return 1;
  }
  if (cfg->help) {
    std::printf("%s\n", qdhost::usage().c_str());
    return 0;
  }

  // Every thread started from here on inherits the mask, so the signals wait for sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Before anything starts: a directory that cannot be trusted is refused at once.
  int dir_err = 0;
  std::shared_ptr<const qdhost::DeviceDir> devdir =
      qdhost::DeviceDir::open(cfg->devdir, &dir_err, &error);
  if (!devdir) {
    std::fprintf(stderr, "qdhost: %s\n", error.c_str());
    return 1;
  }

  auto perms = qdhost::load_minor_perm(
      cfg->minor_perm.empty() ? qdhost::default_minor_perm_path() : cfg->minor_perm, &error);
  if (!perms) {
    devdir->remove_made();
    std::fprintf(stderr, "qdhost: %s\n", error.c_str());
    return 1;
  }

  // Made in this order once the files are read, and ended in the reverse: the system before
  // the kernel it runs on, the log after the kernel's end, which may report.
  std::optional<LogAtExit> log_at_exit;
  std::optional<kemu::Kernel> kernel_slot;
  std::optional<kemu::Ddi> ddi_slot;
  // Also before the kernel: qd.conf, the topology and its far-end files.
  qdhost::HostSystem system(*cfg);
  // What a start given up leaves: nothing it made.
  auto remove_made = [&] {
    system.remove_made_files();
    devdir->remove_made();
  };
  if (system.read(&error) != 0) {
    remove_made();
    std::fprintf(stderr, "qdhost: %s\n", error.c_str());
    return 1;
  }

  kemu::buffer_log(STDERR_FILENO, "qdhost");
  kemu::start_log_writer();
  log_at_exit.emplace();
  StartUpStop startup_stop(stop_signals, [&](int sig) {
    say("stopping on signal " + std::to_string(sig));
    remove_made();
    kemu::end_log_writer(2000);
    ::_exit(0);
  });
  kemu::console_to_stderr(true);
  kemu::KernelOptions opts;
  opts.clock = kemu::ClockMode::kReal;
  opts.speed = cfg->speed;
  kemu::Kernel& kernel = kernel_slot.emplace(opts);
  kemu::TreeSpec tree;
  tree.adapters.clear();
  kemu::Ddi& ddi = ddi_slot.emplace(tree);

  if (int err = system.bring_up(kernel, ddi, &error); err != 0) {
    startup_stop.end();
    say(error.empty() ? "setup failed" : error);
    print_reports(kernel);
    remove_made();
    return 1;
  }
  for (const std::string& line : system.summary()) {
    say(line);
  }
  startup_stop.end();
  int status = 0;
  bool served = false;
  {
    raise_descriptor_limit(static_cast<std::size_t>(cfg->max_connections));
    qdhost::NodeServerOptions server_opts{devdir->path(), std::move(*perms),
                                          std::chrono::seconds(cfg->drain_bound),
                                          static_cast<std::size_t>(cfg->max_connections)};
    server_opts.opened = devdir;
    server_opts.max_buffered = static_cast<std::size_t>(cfg->max_buffered);
    qdhost::NodeServer server(kernel, ddi, std::move(server_opts));
    if (server.start() != 0) {
      say(server.error());
      status = 1;
    } else if (system.publish(devdir, &error) != 0) {
      say(error);
      status = 1;
    } else {
      for (const std::string& link : system.links()) {
        say(link);
      }
      // The last line of the start-up report: everything is served from here on.
      say("serving " + std::to_string(server.served().size()) + " nodes in " + devdir->path());
      served = true;
      say("stopping on signal " + std::to_string(wait_for_signal(stop_signals)));
    }
  }
  error.clear();
  if (system.take_down(&error) != 0) {
    status = 1;
  }
  if (!error.empty()) {
    say(error);
  }
  print_reports(kernel);
  if (!served) {
    remove_made(); // the sockets went with the server
  }
  return status;
}
