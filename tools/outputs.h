// SPDX-License-Identifier: MIT
// The files the demonstration writes. Each is checked before the run, so
// that no run is spent for a file that cannot be written, and written after
// it under a temporary name in the file's own directory, which is renamed
// over the path only once the whole file is written and flushed. Until that
// rename an earlier file at the path is never opened: it survives a start
// that is refused, a run that fails, a write that fails and a signal.
//
// A path that names a device or a pipe (/dev/null, /dev/stdout) is written
// in place, since there is no file to replace.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zarn_demo {

struct output {
  std::string option; // "--trace"
  std::string what;   // "the trace"
  std::string path;   // as given
  // Set by check_outputs:
  std::string target; // the file to replace: the path, or the file its symbolic link names
  bool replace = true;
  mode_t mode = 0;    // of the new file: the earlier one's, or 0666 less the umask
};

enum class check_outcome { ok, bad_option, cannot_write };

struct check_result {
  check_outcome outcome = check_outcome::ok;
  std::string error; // with the system's reason
};

// Touches no file. Outputs with an empty path are not written.
check_result check_outputs(std::vector<output> &outputs, mode_t umask);

// The error, with the system's reason, or empty once the file is in place.
std::string write_output(const output &o, const std::string &contents);

} // namespace zarn_demo
