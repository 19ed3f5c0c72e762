// qdhost's command line and where its device directory comes from.
#include "qdhost/host_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdev/wire.h"

namespace {

using qdhost::HostConfig;

// An unset or empty environment value falls back to /dev/qmx, a set one is used, and a --devdir
// flag replaces it whether its value follows as the next argument or after "=".
TEST(HostConfig, DeviceDirectoryFlagWinsOverTheEnvironment) {
  struct Case {
    std::vector<const char*> args;
    const char* env;
    const char* devdir;
  };
  const Case cases[] = {
      {{}, nullptr, "/dev/qmx"},
      {{}, "", "/dev/qmx"},
      {{}, "/tmp/env", "/tmp/env"},
      {{"--devdir", "/tmp/flag"}, "/tmp/env", "/tmp/flag"},
      {{"--devdir=/tmp/eq"}, nullptr, "/tmp/eq"},
  };
  // The error text is read only when a parse fails, to say why.
  for (const Case& c : cases) {
    std::string error;
    auto cfg = qdhost::parse_command_line(c.args, c.env, &error);
    ASSERT_TRUE(cfg) << error;
    EXPECT_EQ(cfg->devdir, c.devdir);
  }
}

// Options take their value either as the next argument or after "=", and each one lands in its own
// field of the result.
TEST(HostConfig, EveryOption) {
  std::vector<const char*> args = {
      "--conf",  "qd.conf", "--topology=t.top", "--minor-perm",        "mp", "--drain-bound", "4",
      "--speed", "2.5",     "--test-loop",      "--max-connections=10"};
  std::string error;
  auto cfg = qdhost::parse_command_line(args, nullptr, &error);
  ASSERT_TRUE(cfg) << error;
  EXPECT_EQ(cfg->conf, "qd.conf");
  EXPECT_EQ(cfg->topology, "t.top");
  EXPECT_EQ(cfg->minor_perm, "mp");
  EXPECT_EQ(cfg->drain_bound, 4);
  EXPECT_EQ(cfg->speed, 2.5);
  EXPECT_TRUE(cfg->test_loop);
  EXPECT_EQ(cfg->max_connections, 10);
  // The least budget: one packet of the largest size a program sends.
  const std::string least = std::to_string(qdev::wire::kMaxPacket);
  // The least accepted budget is exactly one largest packet: Refusals shows that kMaxPacket - 1 is
  // refused.
  const std::vector<const char*> one_packet = {"--max-buffered", least.c_str()};
  auto small = qdhost::parse_command_line(one_packet, nullptr, &error);
  ASSERT_TRUE(small) << error;
  EXPECT_EQ(small->max_buffered, static_cast<long>(qdev::wire::kMaxPacket));
  // --help wins whatever follows it.
  const std::vector<const char*> help = {"--help", "--bogus"};
  // "--bogus" alone is refused in Refusals, so a parse that succeeds here shows the option after
  // --help did not count.
  auto asked = qdhost::parse_command_line(help, nullptr, &error);
  ASSERT_TRUE(asked) << error;
  EXPECT_TRUE(asked->help);

  // With no arguments the defaults hold: no conf file, speed 1.0, no test loop, and a budget of 32
  // << 20, that is 33554432 bytes.
  auto plain = qdhost::parse_command_line({}, nullptr, &error);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->conf.empty());
  EXPECT_EQ(plain->speed, 1.0);
  EXPECT_FALSE(plain->test_loop);
  EXPECT_EQ(plain->max_buffered, 32 << 20);
}

// Each refusal must both fail and leave an error message. The list covers a speed that is zero,
// negative, not a number, infinite or followed by text; a flag with no value; an unknown option; a
// bare argument; a value on a flag that takes none; a fractional or negative drain bound; zero
// connections; a size with a suffix; and a budget below one packet.
TEST(HostConfig, Refusals) {
  const std::string below_one_packet = std::to_string(qdev::wire::kMaxPacket - 1);
  const std::vector<std::vector<const char*>> bad = {
      {"--speed", "0"},
      {"--speed", "-1"},
      {"--speed", "fast"},
      {"--speed", "inf"},
      {"--speed", "2x"},
      {"--speed"},
      {"--devdir"},
      {"--devdir="},
      {"--bogus"},
      {"extra"},
      {"--test-loop=1"},
      {"--drain-bound", "-1"},
      {"--drain-bound", "1.5"},
      {"--max-connections", "0"},
      {"--max-buffered", "32M"},
      {"--max-buffered", "0"},
      {"--max-buffered", below_one_packet.c_str()},
      {"--help=1"},
  };
  for (const auto& args : bad) {
    std::string error;
    // args[0] names the failing case in the report.
    EXPECT_FALSE(qdhost::parse_command_line(args, nullptr, &error)) << args[0];
    EXPECT_FALSE(error.empty());
  }
}

} // namespace
