// SPDX-License-Identifier: MIT
// The files the demonstration writes. Each is checked before the run, so
// that no run is spent for a file that cannot be written, and written after
// it under a temporary name in the file's own directory. The temporary
// files are renamed over their paths only once every output is written and
// flushed: until then no earlier file at any of the paths is opened, and
// each survives a start that is refused, a run that fails, a write that
// fails (of this output or another) and a signal.
//
// "-" is standard output. A path that names a device or a pipe (/dev/null,
// /dev/stdout) is written in place, after the files and before their
// renames, since there is no file to replace; character devices are sinks
// that any number of outputs may share. A symbolic link is followed, to
// the file it names, whether or not that file exists yet.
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
  std::string target;           // the file to replace: the path, or the file its symbolic link names
  bool replace = true;          // else written in place
  bool standard_output = false; // "-"
  mode_t mode = 0;              // of the new file: the earlier one's, or 0666 less the umask
};

// "-" as the path of an output.
constexpr const char *standard_output_path = "-";

// The path, or "standard output", as messages name it.
std::string name_of(const output &o);

enum class check_outcome { ok, bad_option, cannot_write };

struct check_result {
  check_outcome outcome = check_outcome::ok;
  std::string error; // with the system's reason
};

// Touches no file. Outputs with an empty path are not written.
check_result check_outputs(std::vector<output> &outputs, mode_t umask);

// Writes each output that has a path, with the contents of the same
// index, and puts every file in place once all are written. The errors,
// each with the system's reason; none when all are in place.
std::vector<std::string> write_outputs(const std::vector<output> &outputs, const std::vector<std::string> &contents);

} // namespace zarn_demo
