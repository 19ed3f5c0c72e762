/*
 * Turns qdhost's arguments into a HostConfig and returns it, or sets *error and returns nothing. A
 * non-empty env_devdir sets devdir first, so --devdir overrides it. Each option's value comes
 * either after '=' or from the next argument. Numeric options are checked for range and for a
 * number that fills the whole text. --help returns at once.
 */
#include "qdhost/host_config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "qdev/wire.h"

namespace qdhost {

namespace {

// The largest packet a program sends must fit in the budget, or it is never read.
constexpr long kMinMaxBuffered = static_cast<long>(qdev::wire::kMaxPacket);

// A decimal number from lo to hi, the whole text.
std::optional<long> whole_number(std::string_view value, long lo, long hi) {
  // strtol needs a terminated string, which a string_view need not be.
  const std::string text(value);
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text.c_str(), &end, 10);
  // An empty text or one without digits leaves end at the start. Text after the digits stops end
  // early, so "12x" is refused at 'x'. errno set by strtol, such as ERANGE on overflow, is refused
  // too.
  if (end == text.c_str() || *end != '\0' || n < lo || n > hi || errno != 0) {
    return std::nullopt;
  }
  return n;
}

} // namespace

std::string usage() {
  return "usage: qdhost [--devdir DIR] [--conf FILE] [--topology FILE] [--minor-perm FILE]\n"
         "              [--drain-bound SECONDS] [--max-connections N] [--max-buffered BYTES]\n"
         "              [--speed N] [--test-loop] [--help]\n"
         "--max-buffered: at least " +
         std::to_string(kMinMaxBuffered) + " bytes (the largest request a program sends)";
}

std::optional<HostConfig> parse_command_line(std::span<const char* const> args,
                                             const char* env_devdir, std::string* error) {
  HostConfig cfg;
  // An empty variable leaves devdir at HostConfig's default.
  if (env_devdir != nullptr && *env_devdir != '\0') {
    cfg.devdir = env_devdir;
  }
  auto refuse = [&](std::string why) -> std::optional<HostConfig> {
    *error = std::move(why);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Only a "--" argument is split, and only at its first '=': "--conf=a=b" gives the value
    // "a=b". Any other argument keeps its whole text and is refused as unknown below.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    // Flags take no value: "--test-loop=1" falls through and is refused as an unknown option.
    if (name == "--test-loop" && !value) {
      cfg.test_loop = true;
      continue;
    }
    // Arguments after --help are not checked.
    if (name == "--help" && !value) {
      cfg.help = true;
      return cfg;
    }
    if (name != "--devdir" && name != "--conf" && name != "--topology" && name != "--minor-perm" &&
        name != "--drain-bound" && name != "--max-connections" && name != "--max-buffered" &&
        name != "--speed") {
      return refuse("unknown option '" + std::string(arg) + "'");
    }
    if (!value) {
      if (i + 1 == args.size()) {
        return refuse(std::string(name) + " needs a value");
      }
      // The next argument is taken as it is, even one that starts with "--": "--conf --speed" sets
      // conf to "--speed".
      value = args[++i];
    }
    // Refuses both "--conf=" and an empty next argument.
    if (value->empty()) {
      return refuse(std::string(name) + " needs a value");
    }
    // A repeated option overwrites the earlier one, so the last one wins.
    if (name == "--devdir") {
      cfg.devdir = *value;
    } else if (name == "--conf") {
      cfg.conf = *value;
    } else if (name == "--topology") {
      cfg.topology = *value;
    } else if (name == "--minor-perm") {
      cfg.minor_perm = *value;
    } else if (name == "--drain-bound") {
      const std::optional<long> s = whole_number(*value, 0, 86400);
      if (!s) {
        return refuse("--drain-bound needs whole seconds from 0 to 86400, not '" +
                      std::string(*value) + "'");
      }
      cfg.drain_bound = *s;
    } else if (name == "--max-connections") {
      const std::optional<long> n = whole_number(*value, 1, 1000000);
      if (!n) {
        return refuse("--max-connections needs a whole number from 1 to 1000000, not '" +
                      std::string(*value) + "'");
      }
      cfg.max_connections = *n;
    } else if (name == "--max-buffered") {
      const std::optional<long> n = whole_number(*value, kMinMaxBuffered, 1L << 40);
      if (!n) {
        return refuse(
            "--max-buffered needs a whole number of bytes from " + std::to_string(kMinMaxBuffered) +
            " (the largest request a program sends) to 2^40, not '" + std::string(*value) + "'");
      }
      cfg.max_buffered = *n;
    } else {
      std::string text(*value);
      char* end = nullptr;
      double s = std::strtod(text.c_str(), &end);
      // strtod also takes forms such as "1e3". isfinite refuses "inf" and "nan", and zero and
      // negative values are refused, while "0.5" is kept.
      if (end == text.c_str() || *end != '\0' || !std::isfinite(s) || s <= 0) {
        return refuse("--speed needs a positive number, not '" + text + "'");
      }
      cfg.speed = s;
    }
  }
  return cfg;
}

} // namespace qdhost
