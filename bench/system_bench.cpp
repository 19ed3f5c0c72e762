// The whole system as programs use it: qdhost started as a child process on a topology,
// checked data moved through N port nodes at once by client processes, a 1-byte echo on a
// SCSI unit and on a Lanvara unit relayed by kvetherd, qdhost's cost while idle, and a
// Linux pty pair doing the same in the same run as the baseline.
//
// A plain program rather than a Google Benchmark: one measured run is many processes
// moving a fixed amount of data once, read from /proc and rusage, not a loop the library
// could repeat and time in this process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bounds_probe.h"
#include "busy_probe.h"
#include "child_process.h"
#include "echo_probe.h"
#include "port_access.h"
#include "port_load.h"
#include "proc_stats.h"
#include "qdev/qdev.h"
#include "qdhost_process.h"

namespace qdbench {
namespace {

// Printed after the first bad argument, together with that argument.
constexpr const char kUsage[] =
    "usage: bench_system [--ports N] [--bytes SIZE] [--chunk SIZE] [--echoes N]\n"
    "                    [--idle-seconds S] [--topology FILE --node-prefix NAME [--conf FILE]]\n"
    "                    [--bounds] [--idle-connections N] [--queued-writes N]\n"
    "                    [--flooding-clients N] [--blocked-calls N] [--pty-pairs N]\n"
    "                    [--no-lanvara] [--qdhost PATH] [--kvetherd PATH] [--no-alloc-count]\n"
    "  SIZE takes K or M (KiB, MiB). --bytes is per port, each way.";

// Defaults for one run. `ports` must not exceed the number of nodes the topology yields, or
// start_unit fails. The default topology's unit, QMX-126S-115, gives 126.
struct Options {
  unsigned ports = 126;
  std::size_t bytes = 1 << 20;
  std::size_t chunk = 8192;
  int echoes = 200;
  int idle_seconds = 5;
  std::string topology, conf, node_prefix = "ttyc2";
  bool bounds = false;
  int idle_connections = 3000;
  int queued_writes = 1500;
  int flooding_clients = 1000;
  int blocked_calls = 4096; // connections, four reads waiting on each
  unsigned pty_pairs = 1;
  bool lanvara = true;
  Programs programs{QDHOST_PATH, KVETHERD_PATH, ALLOC_SHIM_PATH};
};

// A decimal count with an optional upper-case K (times 1024) or M (times 1 << 20) suffix. It
// yields nullopt when there are no digits, when any other text follows, or when the value is zero.
// For example, "8K" gives 8192 and "2M" gives 2097152. "8k" and "1.5M" fail, because strtoull
// stops at the "k" or the "." and that rest is no known unit.
std::optional<std::size_t> parse_size(const std::string& text) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  const std::string unit = end;
  const std::size_t scale = unit.empty() ? 1 : unit == "K" ? 1024 : unit == "M" ? 1 << 20 : 0;
  if (end == text.c_str() || scale == 0 || v == 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(v) * scale;
}

// Walks argv once. `value` consumes the next argument by advancing i, so an option and its value
// count as one step. Every numeric option goes through parse_size, so even counts such as --echoes
// take K or M and refuse 0. The first bad or missing argument prints the usage and ends parsing
// with nullopt.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) {
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    auto number = [&](auto& out) {
      const auto v = value();
      const auto n = v ? parse_size(*v) : std::nullopt;
      if (!n) {
        return false;
      }
      // The size is narrowed to the field's own type. For example, `--ports 4K` stores 4096 in an
      // unsigned, and `--echoes 200` stores 200 in an int.
      out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
      return true;
    };
    bool ok = true;
    if (a == "--ports") {
      ok = number(o.ports);
    } else if (a == "--bytes") {
      ok = number(o.bytes);
    } else if (a == "--chunk") {
      ok = number(o.chunk);
    } else if (a == "--echoes") {
      ok = number(o.echoes);
    } else if (a == "--idle-seconds") {
      ok = number(o.idle_seconds);
    } else if (a == "--idle-connections") {
      ok = number(o.idle_connections);
    } else if (a == "--queued-writes") {
      ok = number(o.queued_writes);
    } else if (a == "--flooding-clients") {
      ok = number(o.flooding_clients);
    } else if (a == "--blocked-calls") {
      ok = number(o.blocked_calls);
    } else if (a == "--pty-pairs") {
      ok = number(o.pty_pairs);
    } else if (a == "--bounds") {
      o.bounds = true;
    } else if (a == "--no-lanvara") {
      o.lanvara = false;
    } else if (a == "--no-alloc-count") {
      o.programs.alloc_shim.clear();
    } else if (a == "--topology" || a == "--conf" || a == "--node-prefix" || a == "--qdhost" ||
               a == "--kvetherd") {
      const auto v = value();
      ok = v.has_value();
      // The outer condition limits `a` to these five options, so --kvetherd is the last branch.
      // When the value is missing, the field is set to empty and ok is false, so the run stops
      // anyway.
      std::string& out = a == "--topology"      ? o.topology
                         : a == "--conf"        ? o.conf
                         : a == "--node-prefix" ? o.node_prefix
                         : a == "--qdhost"      ? o.programs.qdhost
                                                : o.programs.kvetherd;
      out = v.value_or("");
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "bench_system: bad argument '%s'\n%s\n", a.c_str(), kUsage);
      return std::nullopt;
    }
  }
  return o;
}

// The first three fields of /proc/loadavg, joined by spaces; they are empty if the file cannot be
// read.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Samples a process's threads every few milliseconds while a window is open.
class Sampler {
public:
  // Holds a reference only, so the ThreadWatch must outlive the Sampler.
  explicit Sampler(ThreadWatch& watch) : watch_(watch) {}
  // Ending in the destructor means that an early return from a phase still joins the sampling
  // thread.
  ~Sampler() { end(); }
  // Restarts the watch, then samples from a thread of its own. It must not be called again before
  // end(), because assigning over a joinable std::thread terminates the program.
  void begin() {
    watch_.start();
    running_ = true;
    thread_ = std::thread([this] {
      // The flag is checked once per 100 ms sleep, so end() can wait up to that long for the join.
      while (running_) {
        watch_.sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  void end() {
    running_ = false;
    if (thread_.joinable()) {
      thread_.join();
    }
  }

private:
  ThreadWatch& watch_;
  // Atomic because the caller's thread writes it while the sampling thread reads it.
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// One data run's figures. The rates are in decimal MB over the load's own write and read times.
// ns_per_byte charges both the server's CPU and the clients' CPU while moving to the bytes written
// one way. For example, 0.5 s plus 1.5 s over 126 MiB (132120576 bytes) gives about 15.1 ns/byte.
struct DataRun {
  LoadResult load;
  double server_cpu_s = 0; // qdhost's (0 for the pty pair: the kernel's work is the clients')
  std::uint64_t server_switches = 0;
  std::uint64_t server_allocs = 0;
  int server_peak_threads = 0;
  double mbs_out() const { return load.written / load.write_s / 1e6; }
  double mbs_back() const { return load.read / load.read_s / 1e6; }
  double ns_per_byte() const {
    return (server_cpu_s + load.moving.cpu_s) * 1e9 / static_cast<double>(load.written);
  }
  // The divisor of the per-KiB figures: bytes written one way, in KiB.
  double kib() const { return static_cast<double>(load.written) / 1024; }
};

// Everything one run gathers. An optional stays empty when its phase was skipped or stopped before
// measuring, and an idle share of -1 means it was not measured. print shows only what is set.
struct Report {
  bool failed = false;
  std::optional<DataRun> qd, pty;
  std::optional<EchoTimes> echo_scsi, echo_lanvara, echo_pty;
  double idle_scsi = -1, idle_lanvara = -1, idle_kvetherd = -1;
  int idle_scsi_threads = 0;
  std::optional<IdleConnections> idle_conns;
  std::optional<QueuedWrites> queued;
  std::optional<BlockedCalls> blocked;
  std::optional<FloodingClients> flood;
  std::optional<BusyAnswers> busy;
  std::optional<HeldWrite> held_write;
  std::optional<Ended> qdhost_life;
};

// Any complaint makes the run's exit status 1, even if later phases succeed.
void complain(Report& rep, const std::string& what) {
  rep.failed = true;
  std::fprintf(stderr, "bench_system: %s\n", what.c_str());
}

// Adds `what` in front of the phase's own error, so stderr shows which phase failed.
void check(Report& rep, const char* what, bool ok, const std::string& error) {
  if (!ok) {
    complain(rep, what + (": " + error));
  }
}

// Share of one core a process's live threads used over `seconds` of doing nothing.
double idle_share(pid_t pid, int seconds) {
  const std::uint64_t before = live_threads_run_ns(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return static_cast<double>(live_threads_run_ns(pid) - before) / (seconds * 1e9);
}

// Starts qdhost on the unit under test; its first `o.ports` port nodes, or none (and the
// report says why).
std::vector<std::string> start_unit(const Options& o, QdhostProcess& host, Report& rep) {
  // Without --conf or --topology, a default conf and a 126-port all-loopback unit are used.
  // Otherwise the files' text is read and used as given.
  const std::string conf =
      o.conf.empty() ? "forceload=1;\nallow_unload=1;\nname=\"qd\" parent=\"pseudo\" instance=0;\n"
                     : read_text(o.conf);
  const std::string topology =
      o.topology.empty() ? "qmx 0:2 QMX-126S-115\n  port all loopback\n" : read_text(o.topology);
  // A close of a client that went away waits this long for the port's output.
  if (!host.start(conf, topology, {"--drain-bound", "2"})) {
    complain(rep, host.error());
    return {};
  }
  std::vector<std::string> nodes = host.nodes(o.node_prefix);
  // Too few nodes count as a failure. Extra nodes are cut off, so every phase uses the first
  // `o.ports` in the order host.nodes returns them.
  if (nodes.size() < o.ports) {
    complain(rep, "only " + std::to_string(nodes.size()) + " nodes named " + o.node_prefix +
                      "* in " + host.devdir());
    return {};
  }
  nodes.resize(o.ports);
  return nodes;
}

// A failed stop is reported, but `life` is still written with whatever `ended` then holds.
void stop_unit(QdhostProcess& host, Report& rep, Ended* life = nullptr) {
  Ended ended;
  if (!host.stop(&ended)) {
    complain(rep, host.error());
  }
  if (life != nullptr) {
    *life = ended;
  }
}

// The main data phase. First it moves checked data through every port. With the ports still open,
// it then measures qdhost's idle share. It then times an echo on node 0. Only after that does it
// finish the clients and stop qdhost, whose whole-life usage is recorded.
void qmx_phase(const Options& o, const WorkDir& work, Report& rep) {
  QdhostProcess host(work, "qmx", o.programs);
  const std::vector<std::string> nodes = start_unit(o, host, rep);
  if (nodes.empty()) {
    return;
  }
  std::printf("qdhost (pid %d) started; moving through %u port nodes %s*\n", host.pid(), o.ports,
              o.node_prefix.c_str());
  std::fflush(stdout);

  DataRun run;
  {
    // The block ends PortLoad's life before qdhost is stopped below.
    PortLoad load({o.ports, o.bytes, o.chunk}, node_access(nodes));
    if (!load.start()) {
      return complain(rep, "clients: " + load.error() + "\n" + host.log());
    }
    ThreadWatch watch(host.pid());
    Sampler sampler(watch);
    double cpu0 = 0;
    std::uint64_t alloc0 = 0;
    // The first hook takes the baseline snapshots and the second subtracts them, so server CPU and
    // allocations cover only the window between them. The counters are read before sampler.end(),
    // whose join can take up to 100 ms and would otherwise stretch the window.
    const bool moved = load.run(
        run.load,
        [&] {
          sampler.begin();
          cpu0 = process_cpu_seconds(host.pid());
          alloc0 = host.allocations();
        },
        [&] {
          run.server_allocs = host.allocations() - alloc0;
          run.server_cpu_s = process_cpu_seconds(host.pid()) - cpu0;
          run.server_switches = watch.switches();
          sampler.end();
          run.server_peak_threads = watch.peak_threads();
        });
    if (!moved) {
      return complain(rep, "data: " + load.error());
    }
    // Stored only after a successful move; finish below writes into this stored copy, not into
    // `run`.
    rep.qd = run;
    // Every port open, nothing moving.
    rep.idle_scsi = idle_share(host.pid(), o.idle_seconds);
    rep.idle_scsi_threads = watch.threads();
    // The readers have stopped reading: the echo's byte comes back to this descriptor.
    const int fd = open_port_node(nodes[0], O_RDWR);
    if (fd < 0) {
      return complain(rep, nodes[0] + ": " + std::strerror(errno));
    }
    // Times o.echoes one-byte round trips on node 0, with a 1 s idle wait before the one reported
    // as "first after 1 s idle".
    rep.echo_scsi = measure_echo(fd, o.echoes, std::chrono::seconds(1));
    check(rep, "SCSI echo", rep.echo_scsi->ok, rep.echo_scsi->error);
    qdev::close(fd);
    load.finish(rep.qd->load);
    if (!load.error().empty()) {
      complain(rep, "clients: " + load.error());
    }
  }
  // Kept for the "qdhost's whole life" check line, printed beside the figures measured over the
  // moving window.
  Ended life;
  stop_unit(host, rep, &life);
  rep.qdhost_life = life;
}

// The time limit for each held-write attempt; print_busy shows a missing answer as "> 10 s".
constexpr auto kHeldWriteLimit = std::chrono::seconds(10);

// The same conf that start_unit uses when no --conf is given.
constexpr const char kPlainConf[] =
    "forceload=1;\nallow_unload=1;\nname=\"qd\" parent=\"pseudo\" instance=0;\n";

// A unit whose ports 1-15 have nothing plugged in, and port 0 a loopback plug.
constexpr const char kFloodTopology[] =
    "qmx 0:2 QMX-16S-115A\n  port 0 loopback\n  port 1-15 none\n";

// qdhost on kFloodTopology; its 16 port nodes, port 0's first, or none (and the report says
// why).
std::vector<std::string> start_flood_unit(QdhostProcess& host, std::chrono::seconds drain_bound,
                                          Report& rep) {
  // The drain bound is passed to qdhost in whole seconds. Exactly 16 nodes are required, since the
  // phases below take the first one, port 0's, as their own and hand the other 15 on.
  if (!host.start(kPlainConf, kFloodTopology,
                  {"--drain-bound", std::to_string(drain_bound.count())})) {
    complain(rep, host.error());
    return {};
  }
  std::vector<std::string> nodes = host.nodes("ttyc2");
  if (nodes.size() != 16) {
    complain(rep,
             "the flooding run's unit has " + std::to_string(nodes.size()) + " port nodes, not 16");
    return {};
  }
  return nodes;
}

// Many clients flooding ports that never take their output (nothing plugged in, flow
// control held), with one port nobody floods.
void flood_phase(const Options& o, const WorkDir& work, Report& rep) {
  QdhostProcess host(work, "flood", o.programs);
  // Passed to qdhost, and doubled as the time flooding_clients gets, here 4 s.
  constexpr auto kDrainBound = std::chrono::seconds(2);
  std::vector<std::string> nodes = start_flood_unit(host, kDrainBound, rep);
  if (nodes.empty()) {
    return;
  }
  // Port 0 has the loopback plug and is left unflooded, so it can be polled for status while the
  // other 15 are flooded.
  const std::string idle = nodes.front();
  nodes.erase(nodes.begin());
  rep.flood = flooding_clients(host.pid(), nodes, idle, o.flooding_clients, 2 * kDrainBound);
  check(rep, "flooding clients", rep.flood->ok, rep.flood->error);
  stop_unit(host, rep);
}

// Many reads waiting in the kernel, on ports with nothing at their far end.
void blocked_phase(const Options& o, const WorkDir& work, Report& rep) {
  QdhostProcess host(work, "blocked", o.programs);
  constexpr auto kDrainBound = std::chrono::seconds(2);
  // All 16 ports have nothing plugged in, so reads on them have nothing to return.
  if (!host.start(kPlainConf, "qmx 0:2 QMX-16S-115A\n  port 0-15 none\n",
                  {"--drain-bound", std::to_string(kDrainBound.count())})) {
    return complain(rep, host.error());
  }
  // The time given to blocked_calls is again twice the drain bound: 4 s.
  rep.blocked = blocked_calls(host.pid(), host.nodes("ttyc2"), o.blocked_calls, 2 * kDrainBound);
  check(rep, "blocked calls", rep.blocked->ok, rep.blocked->error);
  stop_unit(host, rep);
}

// User 65534 moves data through all ports but two, which the benchmark's own calls use.
void busy_phase(const Options& o, const WorkDir& work, Report& rep) {
  QdhostProcess host(work, "busy", o.programs);
  std::vector<std::string> nodes = start_unit(o, host, rep);
  // An empty list from a failed start also lands here, adding this message to start_unit's. With
  // the default 126 ports, 124 carry the load.
  if (nodes.size() < 3) {
    return complain(rep, "the busy run needs 3 ports or more");
  }
  // Node 0 takes the timed status requests and node 1 the timed writes. Both are kept out of the
  // load.
  const std::string status = nodes[0], write = nodes[1];
  nodes.erase(nodes.begin(), nodes.begin() + 2);
  // Twice the --bytes value each way per port, so the load lasts long enough for the timed calls
  // to run during it.
  rep.busy = answers_beside_data(nodes, status, write, 2 * o.bytes);
  check(rep, "calls beside user 65534's data", rep.busy->ok, rep.busy->error);
  stop_unit(host, rep);
}

// User 65534's 200 flooding clients on ports 1-15, an 8 KiB write of the benchmark's on 0.
void held_write_phase(const Options& o, const WorkDir& work, Report& rep) {
  QdhostProcess host(work, "held", o.programs);
  constexpr auto kDrainBound = std::chrono::seconds(2);
  std::vector<std::string> nodes = start_flood_unit(host, kDrainBound, rep);
  if (nodes.empty()) {
    return;
  }
  const std::string write = nodes.front();
  nodes.erase(nodes.begin());
  // 200 clients is fixed here and matches the count print_busy reports.
  rep.held_write = write_beside_held_flood(nodes, write, 200, kHeldWriteLimit, 2 * kDrainBound);
  check(rep, "a write beside flooding clients", rep.held_write->ok, rep.held_write->error);
  stop_unit(host, rep);
}

// Each on a fresh qdhost, so that none inherits another's memory.
void bounds_phase(const Options& o, const WorkDir& work, Report& rep) {
  // Each of the four phases runs only if no stop was requested before it began. The queue and
  // connection runs below are not checked this way.
  if (!stop_requested()) {
    flood_phase(o, work, rep);
  }
  if (!stop_requested()) {
    blocked_phase(o, work, rep);
  }
  if (!stop_requested()) {
    busy_phase(o, work, rep);
  }
  if (!stop_requested()) {
    held_write_phase(o, work, rep);
  }
  {
    QdhostProcess host(work, "queue", o.programs);
    const std::vector<std::string> nodes = start_unit(o, host, rep);
    if (nodes.empty()) {
      return;
    }
    // Queued writes go to the last node only.
    rep.queued = queued_writes(host.pid(), nodes.back(), o.queued_writes);
    check(rep, "queued writes", rep.queued->ok, rep.queued->error);
    stop_unit(host, rep);
  }
  QdhostProcess host(work, "connections", o.programs);
  const std::vector<std::string> nodes = start_unit(o, host, rep);
  if (nodes.empty()) {
    return;
  }
  // Opens up to o.idle_connections descriptors across all the nodes; run raises the open-file
  // limit so that this many can be opened.
  rep.idle_conns = idle_connections(host.pid(), nodes, o.idle_connections);
  check(rep, "idle connections", rep.idle_conns->ok, rep.idle_conns->error);
  stop_unit(host, rep);
}

// A loopback address of this run's own for the emulated module (it listens on a fixed
// port), one nothing listens on yet.
std::string free_module_address() {
  for (unsigned n = static_cast<unsigned>(::getpid()), tries = 0; tries < 64; ++n, ++tries) {
    const std::string addr =
        "127.78." + std::to_string((n / 250) % 250 + 1) + "." + std::to_string(n % 250 + 2);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(10001);
    a.sin_addr.s_addr = ::inet_addr(addr.c_str());
    // A successful bind shows that nothing held this address and port at that moment. The socket
    // is closed at once, so the address stays free for the module.
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (free) {
      return addr;
    }
  }
  return {};
}

void lanvara_phase(const Options& o, const WorkDir& work, Report& rep) {
  const std::string addr = free_module_address();
  if (addr.empty()) {
    return complain(rep, "no free loopback address for the module");
  }
  QdhostProcess host(work, "lanvara", o.programs);
  const std::string model = "Lanvara8S-115A";
  // The conf names the module by its model and address, and the topology line puts a unit of that
  // model at the same address with every port on loopback.
  if (!host.start("forceload=1;\nallow_unload=1;\nvrn0=\"" + model + "," + addr +
                      "\";\nname=\"qd\" parent=\"pseudo\" instance=0;\n",
                  "lanvara " + addr + " " + model + "\n  port all loopback\n", {})) {
    return complain(rep, host.error());
  }
  const std::string logs = work.file("kvetherd-logs");
  ::mkdir(logs.c_str(), 0755);
  // The daemon finds qdhost's nodes through QD_DEVDIR and stays in the foreground. Its output goes
  // to a file that is shown if the unit never comes online.
  ChildProcess daemon(
      o.programs.kvetherd, {"vrnn0"},
      {"QD_DEVDIR=" + host.devdir(), "KVETHERD_FOREGROUND=1", "KVETHERD_LOGDIR=" + logs},
      work.file("kvetherd.out"));
  // The unit's ports open once the daemon has brought it online.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int fd = -1;
  // Tries every 50 ms for up to 60 s. It gives up early on a stop request or if the daemon exits.
  while (fd < 0 && std::chrono::steady_clock::now() < until && !stop_requested() &&
         daemon.running()) {
    fd = open_port_node(host.node("ttyn00"), O_RDWR);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (fd < 0) {
    return complain(rep, "the Lanvara unit did not come online:\n" + host.log() +
                             read_text(work.file("kvetherd.out")));
  }
  rep.echo_lanvara = measure_echo(fd, o.echoes, std::chrono::seconds(1));
  check(rep, "Lanvara echo", rep.echo_lanvara->ok, rep.echo_lanvara->error);
  // Every other node of the unit is opened as well, so the idle figures are taken with all ports
  // open. Nodes that fail to open are skipped without a complaint.
  std::vector<int> open_ports{fd};
  for (const std::string& n : host.nodes("ttyn0")) {
    if (n != host.node("ttyn00")) {
      if (const int other = open_port_node(n, O_RDWR); other >= 0) {
        open_ports.push_back(other);
      }
    }
  }
  // kvetherd's run time is read before and after idle_share's sleep, so both shares cover the same
  // window.
  const std::uint64_t daemon_before = live_threads_run_ns(daemon.pid());
  rep.idle_lanvara = idle_share(host.pid(), o.idle_seconds);
  rep.idle_kvetherd = static_cast<double>(live_threads_run_ns(daemon.pid()) - daemon_before) /
                      (o.idle_seconds * 1e9);
  for (int p : open_ports) {
    qdev::close(p);
  }
  // The ports are closed before the daemon is stopped. It gets 30 s to exit after SIGTERM.
  daemon.stop(SIGTERM, std::chrono::seconds(30));
  Ended life;
  if (!host.stop(&life)) {
    complain(rep, host.error());
  }
}

// The same bytes in all, checked, through `pty_pairs` pairs: each byte crosses a pair once.
void pty_phase(const Options& o, Report& rep) {
  DataRun run;
  // The same total as the qdhost run, spread over the pairs. With the defaults, 126 × 1 MiB goes
  // through one pair, and four pairs take 31.5 MiB each. Any remainder of the division is dropped.
  PortLoad load({o.pty_pairs, o.ports * o.bytes / o.pty_pairs, o.chunk}, pty_access());
  if (!load.start()) {
    return complain(rep, "pty clients: " + load.error());
  }
  // No hooks are needed: with no server process, server_cpu_s stays 0 and all the CPU is the
  // clients'.
  if (!load.run(
          run.load, [] {}, [] {})) {
    return complain(rep, "pty data: " + load.error());
  }
  load.finish(run.load);
  rep.pty = run;
  int master = -1;
  // Closing the master ends the echo child, which is then reaped with up to 10 s to exit.
  const pid_t echo = start_pty_echo(&master);
  if (echo < 0) {
    return complain(rep, std::string("pty: ") + std::strerror(errno));
  }
  rep.echo_pty = measure_echo(master, o.echoes, std::chrono::seconds(1));
  check(rep, "pty echo", rep.echo_pty->ok, rep.echo_pty->error);
  ::close(master);
  wait_child(echo, std::chrono::seconds(10));
}

// One line of a Latencies; the count goes in brackets.
std::string times(const Latencies& l) {
  char buf[120];
  std::snprintf(buf, sizeof buf, "median %.3f ms, 99th percentile %.3f ms, max %.3f ms (%d)",
                l.median_ms, l.p99_ms, l.max_ms, l.count);
  return buf;
}

// The owner named in the output follows the effective uid: the load is called user 65534's only
// when the benchmark runs as root.
void print_busy(const Report& rep) {
  if (rep.busy) {
    const BusyAnswers& b = *rep.busy;
    if (!b.ok) {
      std::printf("calls beside another user's data: failed: %s\n", b.error.c_str());
    } else {
      std::printf("calls beside %s data through %u ports (%.2f MB/s each way meanwhile):\n"
                  "  status request: %s; without the load: %s\n"
                  "  8 KiB write: %s; without the load: %s\n",
                  ::geteuid() == 0 ? "user 65534's" : "other clients'", b.ports, b.busy_mbs,
                  times(b.busy.status).c_str(), times(b.quiet.status).c_str(),
                  times(b.busy.write).c_str(), times(b.quiet.write).c_str());
    }
  }
  if (rep.held_write) {
    const HeldWrite& h = *rep.held_write;
    // A negative time means no answer within kHeldWriteLimit, and is shown as "> 10 s".
    auto ms = [](double v) {
      char buf[40];
      if (v < 0) {
        std::snprintf(buf, sizeof buf, "> %lld s", static_cast<long long>(kHeldWriteLimit.count()));
      } else {
        std::snprintf(buf, sizeof buf, "%.3f ms", v);
      }
      return std::string(buf);
    };
    if (!h.ok) {
      std::printf("8 KiB write beside flooding clients: failed: %s\n", h.error.c_str());
    } else {
      std::printf("8 KiB write beside 200 flooding clients%s on ports that hold their output: %s; "
                  "before them: %s\n",
                  ::geteuid() == 0 ? " of user 65534" : "", ms(h.held_ms).c_str(),
                  ms(h.quiet_ms).c_str());
    }
  }
}

void print(const Options& o, const Report& rep) {
  // An echo that was never measured, one that failed, and one that worked each print differently.
  auto echo = [](const std::optional<EchoTimes>& e) {
    char buf[160];
    if (!e) {
      return std::string("not measured");
    }
    if (!e->ok) {
      return "failed: " + e->error;
    }
    std::snprintf(buf, sizeof buf, "mean %.3f ms, max %.3f ms, first after 1 s idle %.3f ms (%d)",
                  e->mean_ms, e->max_ms, e->first_after_idle_ms, e->count);
    return std::string(buf);
  };
  // The KiB figure uses integer division, so --bytes values below 1024 print as 0.
  std::printf("\n== %u ports, %zu KiB each way per port, writes and reads of %zu bytes ==\n",
              o.ports, o.bytes / 1024, o.chunk);
  if (rep.qd) {
    const DataRun& q = *rep.qd;
    std::printf("qdhost system: %.2f MB/s out, %.2f MB/s back (%llu bytes each way, all "
                "checked, %llu reads wrong)\n",
                q.mbs_out(), q.mbs_back(), static_cast<unsigned long long>(q.load.written),
                static_cast<unsigned long long>(q.load.wrong));
    std::printf("  host CPU: %.1f ns/byte (qdhost %.2f s + %u client processes %.2f s over "
                "%.2f s)\n",
                q.ns_per_byte(), q.server_cpu_s, q.load.processes, q.load.moving.cpu_s,
                q.load.read_s);
    // Context switches are given per KiB moved one way, for qdhost and for the clients while
    // moving.
    std::printf("  qdhost: peak %d host threads; %.2f context switches/KiB (%llu); clients "
                "%.2f/KiB\n",
                q.server_peak_threads, q.server_switches / q.kib(),
                static_cast<unsigned long long>(q.server_switches),
                q.load.moving.switches / q.kib());
    // An empty shim path (--no-alloc-count) means allocations were not counted, so no number is
    // shown.
    if (o.programs.alloc_shim.empty()) {
      std::printf("  qdhost heap allocations: not counted\n");
    } else {
      std::printf("  qdhost heap allocations: %.2f/KiB (%llu)\n", q.server_allocs / q.kib(),
                  static_cast<unsigned long long>(q.server_allocs));
    }
    std::printf("  check: clients' whole lives %.2f s CPU, %llu switches (moving: %.2f s, "
                "%llu)\n",
                q.load.lifetime.cpu_s, static_cast<unsigned long long>(q.load.lifetime.switches),
                q.load.moving.cpu_s, static_cast<unsigned long long>(q.load.moving.switches));
  }
  if (rep.qdhost_life) {
    // Converts a rusage time to seconds; user and system time are added below.
    auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    const rusage& u = rep.qdhost_life->usage;
    std::printf("  check: qdhost's whole life %.2f s CPU, %ld switches\n",
                sec(u.ru_utime) + sec(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw);
  }
  if (rep.pty) {
    const DataRun& p = *rep.pty;
    std::printf("pty pair%s (%u, master to slave): %.2f MB/s written, %.2f MB/s read; host CPU "
                "%.1f ns/byte (%u processes %.2f s); %.2f switches/KiB\n",
                o.pty_pairs == 1 ? "" : "s", o.pty_pairs, p.mbs_out(), p.mbs_back(),
                p.ns_per_byte(), p.load.processes, p.load.moving.cpu_s,
                p.load.moving.switches / p.kib());
    // How many times the pty baseline's CPU per byte the qdhost system needs. For example, 15.1 ns
    // against 3.0 ns prints 5.0.
    if (rep.qd) {
      std::printf("ratio of CPU per byte, qdhost system / pty pair: %.1f\n",
                  rep.qd->ns_per_byte() / p.ns_per_byte());
    }
  }
  std::printf("echo SCSI (QMX-126S-115):        %s\n", echo(rep.echo_scsi).c_str());
  std::printf("echo Lanvara through kvetherd: %s\n", echo(rep.echo_lanvara).c_str());
  std::printf("echo pty pair:                 %s\n", echo(rep.echo_pty).c_str());
  if (rep.idle_scsi >= 0) {
    std::printf("idle, %u ports open: qdhost %.2f%% of a core (%d host threads)\n", o.ports,
                rep.idle_scsi * 100, rep.idle_scsi_threads);
  }
  if (rep.idle_lanvara >= 0) {
    std::printf("idle, Lanvara unit's 8 ports open: qdhost %.2f%% of a core, kvetherd %.2f%%\n",
                rep.idle_lanvara * 100, rep.idle_kvetherd * 100);
  }
  if (rep.idle_conns) {
    const IdleConnections& c = *rep.idle_conns;
    if (!c.ok) {
      std::printf("idle connections: failed: %s\n", c.error.c_str());
    } else {
      // Memory per connection is the growth divided by the number opened, and 0 when none opened.
      // For example, 30000 -> 60000 KiB over 3000 connections prints 10.0 KiB each.
      std::printf("idle connections: %d of %d opened%s%s; qdhost VmRSS %ld -> %ld KiB (%.1f "
                  "KiB each), threads %d -> %d\n",
                  c.opened, c.wanted,
                  c.first_failure.empty() ? "" : "; first refusal: ", c.first_failure.c_str(),
                  c.rss_before_kib, c.rss_after_kib,
                  c.opened > 0 ? static_cast<double>(c.rss_after_kib - c.rss_before_kib) / c.opened
                               : 0.0,
                  c.threads_before, c.threads_after);
    }
  }
  if (rep.flood) {
    const FloodingClients& f = *rep.flood;
    if (!f.ok) {
      std::printf("flooding clients: failed: %s\n", f.error.c_str());
    } else {
      // The last figure is VmRSS after the clients left, divided by VmRSS before the flood.
      std::printf("flooding clients: %d of %d connections%s, each queueing 3 writes of 250 KiB "
                  "on a port that holds its output: %ld of %ld requests sent%s; qdhost VmRSS "
                  "%ld KiB before, peak %ld, %ld after they left (%.2f times before)\n"
                  "  status request on an idle port meanwhile: %s; before the flood: %s\n",
                  f.opened, f.wanted, ::geteuid() == 0 ? " of user 65534" : "", f.packets_sent,
                  f.packets_wanted, f.held_off ? " before qdhost stopped taking them" : "",
                  f.rss_before_kib, f.rss_peak_kib, f.rss_after_kib,
                  static_cast<double>(f.rss_after_kib) / static_cast<double>(f.rss_before_kib),
                  times(f.status).c_str(), times(f.status_before).c_str());
    }
  }
  if (rep.blocked) {
    const BlockedCalls& b = *rep.blocked;
    if (!b.ok) {
      std::printf("blocked calls: failed: %s\n", b.error.c_str());
    } else {
      std::printf("blocked calls: %d of %d connections%s with 4 reads waiting on each: %ld "
                  "calls, %ld refused (EAGAIN); qdhost VmRSS %ld KiB before, peak %ld, %ld "
                  "after they left (%.2f times before); mappings %ld, peak %ld, after %ld\n",
                  b.opened, b.wanted, ::geteuid() == 0 ? " of user 65534" : "", b.calls, b.refused,
                  b.rss_before_kib, b.rss_peak_kib, b.rss_after_kib,
                  static_cast<double>(b.rss_after_kib) / static_cast<double>(b.rss_before_kib),
                  b.maps_before, b.maps_peak, b.maps_after);
    }
  }
  print_busy(rep);
  if (rep.queued) {
    const QueuedWrites& q = *rep.queued;
    if (!q.ok) {
      std::printf("queued writes: failed: %s\n", q.error.c_str());
    } else {
      std::printf("queued writes: %d of %d requests of %zu KiB sent%s; qdhost VmRSS %ld KiB "
                  "before, peak %ld, after %ld (growth %.1f MB)\n",
                  q.sent, q.wanted, q.request_bytes / 1024,
                  q.held_off ? " before qdhost stopped taking them" : "", q.rss_before_kib,
                  q.rss_peak_kib, q.rss_after_kib, (q.rss_peak_kib - q.rss_before_kib) / 1024.0);
    }
  }
}

// Exit status 2 means bad arguments. 1 means the work directory could not be made, a phase failed,
// or a stop was requested. 0 means success.
int run(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    return 2;
  }
  const Options& o = *options;
  // node_prefix defaults to "ttyc2", so this fires only when --node-prefix was given an empty
  // value.
  if (!o.topology.empty() && o.node_prefix.empty()) {
    std::fprintf(stderr, "bench_system: --topology needs --node-prefix\n");
    return 2;
  }
  rlimit files{};
  // The soft limit on open files is raised to the hard limit, since the bounds phases open
  // thousands of descriptors. If this fails, the run goes on with the old limit.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Installed before any qdhost starts, so every later stop_requested check sees a stop.
  install_stop_handler();
  WorkDir work;
  if (!work.ok()) {
    std::perror("bench_system: mkdtemp");
    return 1;
  }
  const std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::printf("bench_system %s, %ld cores, load average %s; qdhost %s\n", date,
              ::sysconf(_SC_NPROCESSORS_ONLN), load_average().c_str(), o.programs.qdhost.c_str());
  std::fflush(stdout);
  Report rep;
  // The data phase always runs. The bounds, Lanvara and pty phases follow only if enabled and no
  // stop was requested, and the report is printed whatever happened.
  qmx_phase(o, work, rep);
  if (o.bounds && !stop_requested()) {
    bounds_phase(o, work, rep);
  }
  if (o.lanvara && !stop_requested()) {
    lanvara_phase(o, work, rep);
  }
  if (!stop_requested()) {
    pty_phase(o, rep);
  }
  print(o, rep);
  std::printf("load average at the end %s\n", load_average().c_str());
  return rep.failed || stop_requested() ? 1 : 0;
}

} // namespace
} // namespace qdbench

int main(int argc, char** argv) {
  return qdbench::run(argc, argv);
}
