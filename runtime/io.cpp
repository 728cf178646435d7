// SPDX-License-Identifier: MIT
// Channels, and fork with the repair of the runtime's state in the child.
#include <errno.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"
#include "zarn/io.h"

ZARN_EXPORT struct channel *zarn_all_opened_channels = nullptr;
ZARN_EXPORT void (*zarn_atfork_hook)(void) = nullptr;

namespace zarn::rt {
namespace {
// Guards the list of open channels, which threads of any domain change.
pthread_mutex_t channels_lock = PTHREAD_MUTEX_INITIALIZER;
} // namespace

void channels_prepare_fork() { pthread_mutex_lock(&channels_lock); }

void channels_after_fork(bool child)
{
  if (child) pthread_mutex_init(&channels_lock, nullptr);
  else pthread_mutex_unlock(&channels_lock);
}

} // namespace zarn::rt

using namespace zarn::rt;

struct channel *zarn_open_channel(void)
{
  channel *ch = new channel;
  pthread_mutex_init(&ch->mutex, nullptr);
  ch->bytes_written = 0;
  ch->prev = nullptr;
  pthread_mutex_lock(&channels_lock);
  ch->next = zarn_all_opened_channels;
  if (ch->next != nullptr) ch->next->prev = ch;
  zarn_all_opened_channels = ch;
  pthread_mutex_unlock(&channels_lock);
  return ch;
}

void zarn_close_channel(struct channel *ch)
{
  pthread_mutex_lock(&channels_lock);
  if (ch->prev != nullptr) ch->prev->next = ch->next;
  else zarn_all_opened_channels = ch->next;
  if (ch->next != nullptr) ch->next->prev = ch->prev;
  pthread_mutex_unlock(&channels_lock);
  pthread_mutex_destroy(&ch->mutex);
  delete ch;
}

void zarn_channel_lock(struct channel *ch) { pthread_mutex_lock(&ch->mutex); }
void zarn_channel_unlock(struct channel *ch) { pthread_mutex_unlock(&ch->mutex); }

void zarn_plat_mutex_reinit(pthread_mutex_t *m)
{
  log_call("zarn_plat_mutex_reinit", (intnat)m);
  pthread_mutex_init(m, nullptr);
}

namespace {

// A child refused its backup thread (EAGAIN: a limit on the threads or
// processes of the machine, which its parent's threads count against too)
// tries again, after waits that double from a millisecond, about a second
// in all, before it gives up.
constexpr int child_backup_tries = 11;
constexpr long child_first_wait_nsec = 1000 * 1000;
constexpr long nsec_per_sec = 1000 * 1000 * 1000;

int start_backup_thread_in_child(zarn::rt::domain *d)
{
  int rc = zarn::rt::start_backup_thread(d);
  for (int tries = 1; rc == EAGAIN && tries < child_backup_tries; tries++) {
    long nsec = child_first_wait_nsec << (tries - 1);
    struct timespec wait = {nsec / nsec_per_sec, nsec % nsec_per_sec};
    nanosleep(&wait, nullptr);
    rc = zarn::rt::start_backup_thread(d);
  }
  return rc;
}

} // namespace

// The runtime's own locks are taken before the fork, so that the child's
// copies are consistent, and made anew in the child, where the threads
// that might have held them do not exist; the signal stacks of those
// threads are unmapped first. The threads library repairs its own state in
// zarn_atfork_hook; the domain's backup thread is restarted after it, so
// that it cannot race the hook for the domain lock.
intnat zarn_fork(void)
{
  domain *d = self_domain("zarn_fork");
  check_in_zarn(d, "zarn_fork");
  if (!domains_settle_for_fork()) zarn_failwith("zarn_fork: cannot fork while several domains are running");
  domains_prepare_fork(d);
  heap_prepare_fork();
  channels_prepare_fork();
  if constexpr (controls) calls.prepare_fork();
  timeline.prepare_fork();
  signal_stacks_prepare_fork();
  pid_t pid = fork();
  int err = errno;
  bool child = pid == 0;
  signal_stacks_after_fork(child);
  timeline.after_fork(child);
  if constexpr (controls) calls.after_fork(child);
  channels_after_fork(child);
  heap_after_fork(child);
  domains_after_fork(d, child);
  if (child) {
    if (auto hook = zarn_atfork_hook) hook();
    int rc = start_backup_thread_in_child(d);
    if (rc != 0) fatalf("cannot start the backup thread of domain %d in a fork child: %s", d->id, strerror(rc));
    return 0;
  }
  if (pid < 0) zarn_check_error(err, "zarn_fork");
  return pid;
}

int zarn_waitpid(intnat pid)
{
  int status = 0;
  zarn_enter_blocking_section();
  pid_t r;
  do {
    r = waitpid((pid_t)pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  int err = errno;
  zarn_leave_blocking_section();
  if (r < 0) zarn_check_error(err, "zarn_waitpid");
  return status;
}
