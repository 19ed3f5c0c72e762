// The input files qdhost is named on its command line (qd.conf, the topology, the node
// permission table): read whole, or refused. A directory, or a file whose read fails part
// way, is refused, never taken as an empty or shortened file.
#pragma once

#include <optional>
#include <string>

namespace qdhost {

// The file's contents; no value and *why set ("PATH: reason") when it cannot be read.
std::optional<std::string> read_text_file(const std::string& path, std::string* why);

} // namespace qdhost
