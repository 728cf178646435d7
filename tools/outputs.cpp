// SPDX-License-Identifier: MIT
#include "outputs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace zarn_demo {
namespace {

constexpr mode_t new_file_mode = 0666;
constexpr mode_t permission_bits = 07777;
// As many links as the system follows in one path.
constexpr int max_link_hops = 40;

std::string quoted(const std::string &s) { return "'" + s + "'"; }

std::string reason(int err) { return strerror(err); }

std::string cannot_write(const std::string &path, int err) { return "cannot write " + path + ": " + reason(err); }

std::string directory_of(const std::string &path)
{
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> real_path(const std::string &path)
{
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The same file is the same canonical name, or, for two files that exist,
// the same inode under two names.
std::string canonical_name(const output &o)
{
  if (std::optional<std::string> whole = real_path(o.target)) return *whole;
  std::optional<std::string> dir = real_path(directory_of(o.target));
  return (dir ? *dir : directory_of(o.target)) + "/" + base_of(o.target);
}

// Standard output is the same as itself alone; character devices are
// sinks that outputs may share.
bool same_file(const output &a, const output &b)
{
  if (a.standard_output || b.standard_output) return a.standard_output && b.standard_output;
  struct stat sa, sb;
  if (stat(a.target.c_str(), &sa) == 0 && stat(b.target.c_str(), &sb) == 0)
    return !(S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return canonical_name(a) == canonical_name(b);
}

// The file that a dangling symbolic link names, followed link by link: the
// one to create, as opening the link for writing would. Nothing when path
// is no link; ELOOP in err when the links go on too long.
std::optional<std::string> dangling_target(const std::string &path, int &err)
{
  std::string at = path;
  for (int hop = 0; hop <= max_link_hops; hop++) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      if (hop == 0) return std::nullopt;
      return at;
    }
    char buf[PATH_MAX];
    ssize_t n = readlink(at.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    std::string next(buf, (size_t)n);
    at = next[0] == '/' ? next : directory_of(at) + "/" + next;
  }
  err = ELOOP;
  return std::nullopt;
}

// The error of writing o, or nothing; sets where and how it is written.
std::optional<std::string> check_one(output &o, mode_t umask)
{
  struct stat st;
  o.target = o.path;
  o.replace = true;
  o.standard_output = o.path == standard_output_path;
  o.mode = new_file_mode & ~umask;
  if (o.standard_output) {
    o.replace = false;
    return std::nullopt;
  }
  if (stat(o.path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return cannot_write(o.path, EISDIR);
    // A file that its owner may not write is not replaced behind its back.
    if (access(o.path.c_str(), W_OK) != 0) return cannot_write(o.path, errno);
    if (!S_ISREG(st.st_mode)) {
      o.replace = false;
      return std::nullopt;
    }
    o.mode = st.st_mode & permission_bits;
    if (std::optional<std::string> resolved = real_path(o.path)) o.target = *resolved;
  } else if (errno != ENOENT) {
    return cannot_write(o.path, errno);
  } else {
    int err = 0;
    if (std::optional<std::string> named = dangling_target(o.path, err)) o.target = *named;
    if (err != 0) return cannot_write(o.path, err);
  }
  std::string dir = directory_of(o.target);
  if (access(dir.c_str(), W_OK | X_OK) != 0) return cannot_write(o.path, errno);
  return std::nullopt;
}

// ---- Temporary files and signals ----

// The temporary files being written, for the signal handler to remove.
// The handler reads a slot's name only while the slot is in use, and the
// name is in place before then.
constexpr int max_temporaries = 4;
char temporary_names[max_temporaries][PATH_MAX];
volatile sig_atomic_t temporary_in_use[max_temporaries];

constexpr int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Removes the files being written, then dies of the signal as it would
// have without the handler.
void remove_temporaries_and_die(int sig)
{
  int saved = errno;
  for (int i = 0; i < max_temporaries; i++)
    if (temporary_in_use[i]) (void)unlink(temporary_names[i]);
  errno = saved;
  (void)raise(sig);
}

// Installed for the writing alone: during the run there is no temporary
// file, and the default action is right. A signal that is ignored stays
// ignored.
void catch_fatal_signals()
{
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : fatal_signals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = remove_temporaries_and_die;
    sigemptyset(&sa.sa_mask);
    // Back to the default action on entry, and the raise inside the
    // handler delivered at once.
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    (void)sigaction(sig, &sa, nullptr);
  }
}

int claim_slot(const std::string &name)
{
  for (int i = 0; i < max_temporaries; i++)
    if (!temporary_in_use[i] && name.size() < PATH_MAX) {
      memcpy(temporary_names[i], name.c_str(), name.size() + 1);
      temporary_in_use[i] = 1;
      return i;
    }
  return -1;
}

// 0 or an errno value.
int write_all(int fd, const std::string &contents)
{
  const char *p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    p += n;
    left -= (size_t)n;
  }
  return 0;
}

// Into the temporary file, flushed to the disk. 0 or an errno value; the
// temporary file is gone unless it is written.
int write_temporary(const output &o, const std::string &contents, int slot)
{
  char *name = temporary_names[slot];
  // mkstemp writes each name it tries into the slot before it creates the
  // file, so the handler never misses one.
  int fd = mkstemp(name);
  if (fd < 0) return errno;
  int err = fchmod(fd, o.mode) != 0 ? errno : 0;
  if (err == 0) err = write_all(fd, contents);
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) (void)unlink(name);
  return err;
}

int write_in_place(const output &o, const std::string &contents)
{
  if (o.standard_output) return write_all(STDOUT_FILENO, contents);
  int fd = open(o.path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = write_all(fd, contents);
  if (close(fd) != 0 && err == 0) err = errno;
  return err;
}

// A temporary file being written, or written and waiting for its rename.
struct pending_file {
  size_t output;
  int slot;
};

// Each file that replaces another, under its temporary name: the written
// ones into pending, the errors of the others into errors.
void write_files(const std::vector<output> &outputs, const std::vector<std::string> &contents,
                 std::vector<pending_file> &pending, std::vector<std::string> &errors)
{
  for (size_t i = 0; i < outputs.size(); i++) {
    const output &o = outputs[i];
    if (o.path.empty() || !o.replace) continue;
    catch_fatal_signals();
    std::string dir = directory_of(o.target);
    int slot = claim_slot((dir == "/" ? "" : dir) + "/." + base_of(o.target) + ".XXXXXX");
    int err = slot < 0 ? ENAMETOOLONG : write_temporary(o, contents[i], slot);
    if (err == 0) {
      pending.push_back({i, slot});
      continue;
    }
    if (slot >= 0) temporary_in_use[slot] = 0;
    errors.push_back(cannot_write(name_of(o), err));
  }
}

} // namespace

check_result check_outputs(std::vector<output> &outputs, mode_t umask)
{
  for (output &o : outputs)
    if (!o.path.empty())
      if (std::optional<std::string> error = check_one(o, umask)) return {check_outcome::cannot_write, *error};
  for (size_t i = 0; i < outputs.size(); i++)
    for (size_t j = i + 1; j < outputs.size(); j++)
      if (!outputs[i].path.empty() && !outputs[j].path.empty() && same_file(outputs[i], outputs[j]))
        return {check_outcome::bad_option,
                outputs[i].option + " and " + outputs[j].option +
                    (outputs[j].standard_output ? " both name standard output ('-')"
                                                : " name the same file " + quoted(outputs[j].path))};
  return {};
}

std::string name_of(const output &o) { return o.path == standard_output_path ? "standard output" : o.path; }

// Steps, in this order, so that no earlier file is replaced unless every
// output is written:
// 1. each file under its temporary name;
// 2. if all are written, standard output, the devices and the pipes;
// 3. if those are written too, each temporary file over its target, until
//    a rename fails (the directory changed since the check); every
//    temporary file not renamed is removed.
std::vector<std::string> write_outputs(const std::vector<output> &outputs, const std::vector<std::string> &contents)
{
  std::vector<pending_file> pending;
  std::vector<std::string> errors;
  write_files(outputs, contents, pending, errors);
  for (size_t i = 0; i < outputs.size() && errors.empty(); i++) {
    const output &o = outputs[i];
    if (o.path.empty() || o.replace) continue;
    if (int err = write_in_place(o, contents[i]); err != 0) errors.push_back(cannot_write(name_of(o), err));
  }
  for (const pending_file &p : pending) {
    char *name = temporary_names[p.slot];
    const output &o = outputs[p.output];
    if (!errors.empty()) {
      (void)unlink(name);
    } else if (rename(name, o.target.c_str()) != 0) {
      errors.push_back(cannot_write(name_of(o), errno));
      (void)unlink(name);
    }
    temporary_in_use[p.slot] = 0;
  }
  return errors;
}

} // namespace zarn_demo
