// SPDX-License-Identifier: MIT
// The library's only output: the uncaught-exception report and the warning
// of a failed thread naming.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "fixture.h"

using namespace zarn_test;

namespace {

using UncaughtException = ThreadsTest;
using ThreadName = ThreadsTest;

// Standard error redirected into a pipe and fully buffered, so that what
// the pipe holds after a call is exactly what the call flushed.
class StderrPipe {
 public:
  StderrPipe()
  {
    // Text buffered before the switch must go to the real standard error and not into the pipe.
    fflush(stderr);
    saved_ = dup(2);
    int fds[2];
    if (pipe(fds) != 0) abort();
    read_end_ = fds[0];
    // Descriptor 2 keeps the write end open, so a blocking read of the emptied pipe would never
    // return; this way it fails and ends the loop in written().
    fcntl(read_end_, F_SETFL, O_NONBLOCK);
    dup2(fds[1], 2);
    close(fds[1]);
    setvbuf(stderr, buffer_, _IOFBF, sizeof buffer_);
  }

  // What has reached the pipe so far; nothing is flushed here.
  std::string written()
  {
    std::string out;
    char chunk[256];
    ssize_t n;
    while ((n = read(read_end_, chunk, sizeof chunk)) > 0) out.append(chunk, (size_t)n);
    return out;
  }

  ~StderrPipe()
  {
    // The order matters: leftovers go into the pipe, then the stream lets go of buffer_, which
    // dies with this object, and only then does descriptor 2 return to its old target.
    fflush(stderr);
    setvbuf(stderr, nullptr, _IONBF, 0);
    dup2(saved_, 2);
    close(saved_);
    close(read_end_);
  }

 private:
  int saved_ = -1, read_end_ = -1;
  char buffer_[4096];
};

TEST_F(UncaughtException, TheReportIsOneFlushedLineNamingThreadZero)
{
  value exn = zarn_make_exception("Failure", "boom");
  StderrPipe err;
  EXPECT_EQ(zarn_thread_uncaught_exception(exn), Val_unit);
  EXPECT_EQ(err.written(), "Thread 0 killed on uncaught exception Failure(\"boom\")\n");
}

TEST_F(UncaughtException, TheBacktraceFollowsWhenBacktracesAreOn)
{
  zarn_record_backtraces(1);
  // The exception has to be really raised and caught, since the raise is what records the "Raised
  // at" line expected below.
  value r = zarn::protect([] {
    zarn_raise_at(zarn_make_exception("Not_found", nullptr), "the lookup");
    return Val_unit;
  });
  ASSERT_TRUE(Is_exception_result(r));
  value exn = Extract_exception(r);
  StderrPipe err;
  zarn_thread_uncaught_exception(exn);
  EXPECT_EQ(err.written(), "Thread 0 killed on uncaught exception Not_found\nRaised at the lookup\n");
}

TEST_F(UncaughtException, TheReportNamesTheCallingThread)
{
  std::string seen;
  value d = spawn([&] {
    value exn = zarn_make_exception("Failure", "in a thread");
    // Descriptor 2 belongs to the whole process, so the redirection is kept to the few lines
    // around the report.
    StderrPipe err;
    zarn_thread_uncaught_exception(exn);
    seen = err.written();
  });
  intnat id = id_of(d);
  // The join comes before `seen` is read, because the other thread writes it.
  join(d);
  EXPECT_EQ(seen, "Thread " + std::to_string(id) + " killed on uncaught exception Failure(\"in a thread\")\n");
}

std::string os_thread_name()
{
  char name[32] = {0};
  prctl(PR_GET_NAME, name);
  return name;
}

TEST_F(ThreadName, NamingTheThreadReportsOnlyAFailureAndOnlyWithWarningsOn)
{
  struct Case {
    const char *name;
    bool fails, warnings;
    std::string output;
  };
  const Case cases[] = {
      {"success", false, true, ""},
      {"failure, warnings on", true, true, "[zarn] error while setting thread name: Operation not permitted\n"},
      {"failure, warnings off", true, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The test renames its own thread, so the old name is kept, both to compare with after a
    // failure and to restore at the end of each round.
    std::string before = os_thread_name();
    zarn_set_runtime_warnings(c.warnings);
    value name = zarn_alloc_string("zarn-worker");
    // Makes the next naming call fail with EPERM, whose message is the one in the table.
    if (c.fails) pf::fail_nth(pf::set_name, 1, EPERM);
    StderrPipe err;
    EXPECT_EQ(zarn_set_current_thread_name(name), Val_unit);
    EXPECT_EQ(err.written(), c.output);
    EXPECT_EQ(os_thread_name(), c.fails ? before : "zarn-worker");
    prctl(PR_SET_NAME, before.c_str());
  }
}

} // namespace
