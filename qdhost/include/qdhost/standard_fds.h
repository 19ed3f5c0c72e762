// Descriptors 0-2 at qdhost's start. One that whoever started qdhost left closed would be the
// next one opened: a far-end file landing on 2 would take the log.
#pragma once

namespace qdhost {

// Puts /dev/null on each of 0-2 that is closed, before anything else is opened. False, with
// errno set, when it cannot.
bool fill_standard_descriptors();

} // namespace qdhost
