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

bool same_file(const output &a, const output &b)
{
  struct stat sa, sb;
  if (stat(a.target.c_str(), &sa) == 0 && stat(b.target.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return canonical_name(a) == canonical_name(b);
}

// The error of writing o, or nothing; sets where and how it is written.
std::optional<std::string> check_one(output &o, mode_t umask)
{
  struct stat st;
  o.target = o.path;
  o.replace = true;
  o.mode = new_file_mode & ~umask;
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

// Into the temporary file, flushed to the disk, then over the target.
// 0 or an errno value; the temporary file is gone either way.
int write_and_rename(const output &o, const std::string &contents, int slot)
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
  if (err == 0 && rename(name, o.target.c_str()) != 0) err = errno;
  if (err != 0) (void)unlink(name);
  return err;
}

int write_in_place(const output &o, const std::string &contents)
{
  int fd = open(o.path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = write_all(fd, contents);
  if (close(fd) != 0 && err == 0) err = errno;
  return err;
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
        return {check_outcome::bad_option, outputs[i].option + " and " + outputs[j].option +
                                               " name the same file " + quoted(outputs[j].path)};
  return {};
}

std::string write_output(const output &o, const std::string &contents)
{
  if (!o.replace) {
    int err = write_in_place(o, contents);
    return err == 0 ? std::string() : cannot_write(o.path, err);
  }
  catch_fatal_signals();
  std::string dir = directory_of(o.target);
  int slot = claim_slot((dir == "/" ? "" : dir) + "/." + base_of(o.target) + ".XXXXXX");
  if (slot < 0) return cannot_write(o.path, ENAMETOOLONG);
  int err = write_and_rename(o, contents, slot);
  temporary_in_use[slot] = 0;
  return err == 0 ? std::string() : cannot_write(o.path, err);
}

} // namespace zarn_demo
