// SPDX-License-Identifier: MIT
// Exceptions, handlers, closures and the entry into Zarn code; fatal
// errors and the runtime's other diagnostics.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "internal.h"
#include "zarn/zarn.hpp"

// The link of native code entering Zarn code, and the context that lets
// native code raise into it; both belong to the thread that pushed them.
struct c_stack_link {
  // The link that was loaded at entry, put back when the call leaves.
  c_stack_link *prev;
  uint32_t owner;
};
struct zarn_exception_context {
  zarn_exception_context *prev;
  uint32_t owner;
};

// The value sits in a slot of its own outside the Zarn heap. That slot is a global root, so a
// collection during the unwinding finds it at a fixed address and updates it.
zarn::exception::exception(value v) : slot_(new value(v))
{
  zarn_register_generational_global_root(slot_.get());
}

// A copy gets its own slot and registration, so each object's destructor removes exactly one root.
zarn::exception::exception(const exception &other) : exception(other.get()) {}

zarn::exception::~exception()
{
  // Removing a slot that is not registered is fatal, hence the test for an object that holds none.
  if (slot_) zarn_remove_generational_global_root(slot_.get());
}

namespace zarn::rt {
namespace {

value out_of_memory = Val_unit; // a global root once made
std::atomic<int> warnings{0};

// The payload of the custom block in field 0 of a closure; release may be null.
struct closure_code {
  zarn_code_fn fn;
  void *data;
  void (*release)(void *);
};

// Runs inside a collection, with the other domains stopped and the heap's lock held. A release
// function must therefore not allocate Zarn values: the allocation would wait for that same lock.
void finalize_code(value code)
{
  closure_code *c = static_cast<closure_code *>(Data_custom_val(code));
  if (c->release != nullptr) c->release(c->data);
}

const custom_operations code_ops = {"_closure", finalize_code, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr};

// Runs body as Zarn code entered from native code: the native-stack link,
// the raising context and the trap barrier are the caller's own for the
// call, and must be found again, unchanged, when it returns or unwinds.
// An exception that leaves body also unregisters the local-root blocks
// that body registered and could not: C code has no destructor to do it
// (ZARN_ROOTS), and its blocks are gone with its frames.
template <class F>
value enter_zarn_code(F body)
{
  domain *d = self_domain("entering Zarn code");
  check_in_zarn(d, "entering Zarn code");
  zarn_domain_state *s = &d->state;
  // Remembered for the unwinding path only; a body that returns normally must have popped its own
  // blocks.
  zarn__roots_block *const caller_roots = s->local_roots;
  c_stack_link link{s->c_stack, token()};
  zarn_exception_context ctx{s->external_raise, token()};
  intnat saved_barrier = s->trap_barrier_off;
  s->c_stack = &link;
  s->external_raise = &ctx;
  // The address of ctx differs for every nested entry, so it also serves as the mark that leave
  // checks.
  s->trap_barrier_off = (intnat)&ctx;
  auto leave = [&] {
    // Reads the state loaded at this moment instead of reusing s, so a wrong state left by a
    // thread switch is noticed.
    zarn_domain_state *now = zarn_state;
    if (now->c_stack != &link || now->external_raise != &ctx || now->trap_barrier_off != (intnat)&ctx)
      fatalf("domain %d returns from Zarn code with another thread's native-stack link, raising "
             "context or trap barrier loaded",
             now->id);
    now->c_stack = link.prev;
    now->external_raise = ctx.prev;
    now->trap_barrier_off = saved_barrier;
  };
  try {
    value r = body();
    leave();
    return r;
  } catch (...) {
    // The checks come first, so the root list is reset only in a state known to be this call's.
    // The rethrow then lets each outer entry undo its own part.
    leave();
    zarn_state->local_roots = caller_roots;
    throw;
  }
}

} // namespace

void exceptions_init()
{
  // The slot is registered while it holds an immediate, since the modify call accepts only a known
  // root. Building the exception now means that raising it later needs no heap allocation.
  zarn_register_generational_global_root(&out_of_memory);
  zarn_modify_generational_global_root(&out_of_memory, zarn_make_exception("Out_of_memory", nullptr));
  const char *w = getenv("ZARN_WARNINGS");
  // Unset, empty and exactly "0" leave warnings off; any other text turns them on.
  if (w != nullptr && *w != '\0' && strcmp(w, "0") != 0) warnings.store(1);
}

} // namespace zarn::rt

using namespace zarn::rt;

// The frame is the caller's memory, linked in place, so it must stay valid until popped. Its
// address becomes the trap offset: after pushing A then B, B holds A's address as the saved
// offset, and popping B restores it.
void zarn_handler_push(struct zarn_handler_frame *frame)
{
  domain *d = self_domain("zarn_handler_push");
  zarn_domain_state *s = &d->state;
  frame->prev = static_cast<zarn_handler_frame *>(s->exn_handler);
  frame->owner = token();
  frame->saved_trap_sp_off = s->trap_sp_off;
  frame->stamp = (intnat)frame;
  s->trap_sp_off = frame->stamp;
  s->exn_handler = frame;
}

void zarn_handler_pop(struct zarn_handler_frame *frame)
{
  zarn_domain_state *s = &self_domain("zarn_handler_pop")->state;
  if (s->exn_handler != frame || frame->owner != token())
    fatalf("domain %d: a handler was popped that is not the thread's innermost one", s->id);
  if (s->trap_sp_off != frame->stamp)
    fatalf("domain %d has another thread's trap offset loaded", s->id);
  s->trap_sp_off = frame->saved_trap_sp_off;
  s->exn_handler = frame->prev;
}

value zarn_make_exception(const char *name, const char *arg)
{
  // Both start as immediates because the roots are scanned during the first allocation, before
  // either string exists.
  value n = Val_unit, a = Val_unit;
  zarn::roots roots(n, a);
  n = zarn_alloc_string(name);
  if (arg != nullptr) a = zarn_alloc_string(arg);
  // Allocated last: nothing allocates between here and the two stores, so exn needs no root.
  value exn = zarn_alloc_small(2, 0);
  Field(exn, 0) = n;
  Field(exn, 1) = a;
  return exn;
}

// Never returns: it throws to the innermost handler's thread, or stops the process when no handler
// is loaded or the loaded one belongs to another thread.
void zarn_raise_at(value exn, const char *where)
{
  domain *d = self_domain("zarn_raise");
  check_in_zarn(d, "zarn_raise");
  zarn_domain_state *s = &d->state;
  zarn_handler_frame *frame = static_cast<zarn_handler_frame *>(s->exn_handler);
  if (frame == nullptr) {
    char *text = zarn_format_exception(exn);
    fatalf("uncaught exception %s, raised on a thread with no handler", text);
  }
  if (frame->owner != token())
    fatalf("an exception was raised in domain %d while another thread's handler was loaded", d->id);
  if (s->backtrace_active) record_backtrace(s, exn, where != nullptr ? where : "zarn_raise");
  throw zarn::exception(exn);
}

void zarn_raise(value exn) { zarn_raise_at(exn, nullptr); }

void zarn_failwith(const char *msg) { zarn_raise(zarn_make_exception("Failure", msg)); }

void zarn_raise_out_of_memory(void) { zarn_raise(out_of_memory); }

void zarn_check_error(int code, const char *msg)
{
  if (code == 0) return;
  char buf[256];
  // For example, msg "open" with ENOENT gives "open: No such file or directory".
  std::string text = std::string(msg) + ": " + zarn_strerror(code, buf, sizeof buf);
  zarn_failwith(text.c_str());
}

void zarn_fatal_error(const char *msg)
{
  fprintf(stderr, "Fatal error: %s\n", msg);
  // abort need not flush open streams, so the message is pushed out first.
  fflush(stderr);
  abort();
}

// Takes over data from the moment of the call, even when it raises: release runs here if the code
// block cannot be allocated, and from its finalizer afterwards.
value zarn_alloc_closure(zarn_code_fn fn, void *data, void (*release)(void *), mlsize_t env_size)
{
  value code;
  try {
    code = zarn_alloc_custom(&code_ops, sizeof(closure_code), 0, 1);
  } catch (...) {
    if (release != nullptr) release(data);
    throw;
  }
  *static_cast<closure_code *>(Data_custom_val(code)) = {fn, data, release};
  // The block is now filled in, so if the next allocation raises, a later collection finalizes it
  // and releases data.
  zarn::roots roots(code);
  // Field 0 is the code and the environment follows: an env_size of 2 makes three fields, with
  // fields 1 and 2 left for the caller to fill.
  value clos = zarn_alloc_small(1 + env_size, Closure_tag);
  Field(clos, 0) = code;
  return clos;
}

value zarn_callback(value closure, value arg)
{
  if (Tag_val(closure) != Closure_tag) zarn_bad_value(closure, "zarn_callback of a value that is not a closure");
  // A running closure is alive, and with it the code it runs.
  zarn::roots roots(closure);
  return enter_zarn_code([&] {
    closure_code *c = static_cast<closure_code *>(Data_custom_val(Field(closure, 0)));
    // c points into the heap and is read in full before fn starts, because a collection inside fn
    // moves the block. arg is not rooted here, so fn must root it before allocating.
    return c->fn(closure, arg, c->data);
  });
}

value zarn_callback_exn(value closure, value arg)
{
  return zarn::protect([&] { return zarn_callback(closure, arg); });
}

// Gives the name alone, Name(42) for an integer or Name("text") for a string; other arguments are
// left out. Nothing here allocates on the Zarn heap, so exn needs no root.
char *zarn_format_exception(value exn)
{
  std::string text = String_val(Field(exn, 0));
  value arg = Field(exn, 1);
  if (Is_long(arg) && arg != Val_unit) {
    text += '(';
    text += std::to_string(Long_val(arg));
    text += ')';
  } else if (Is_block(arg) && Tag_val(arg) == String_tag) {
    text += "(\"";
    text += String_val(arg);
    text += "\")";
  }
  // The copy includes the final NUL and belongs to the caller.
  char *out = static_cast<char *>(counted_alloc(text.size() + 1, false));
  if (out == nullptr) fatalf("cannot allocate the text of an exception");
  memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

void zarn_print_exception_backtrace(void)
{
  zarn_domain_state *s = zarn_state;
  if (s == nullptr || s->backtrace_buffer == nullptr || s->backtrace_pos <= 0) {
    fprintf(stderr, "(no backtrace was recorded)\n");
    return;
  }
  // Bounds the loop to backtrace_max entries even if the position is larger.
  intnat n = s->backtrace_pos < backtrace_max ? s->backtrace_pos : backtrace_max;
  for (intnat i = 0; i < n; i++)
    fprintf(stderr, "%s %s\n", i == 0 ? "Raised at" : "Re-raised at",
            static_cast<const char *>(s->backtrace_buffer[i]));
}

void zarn_record_backtraces(int on)
{
  backtraces_default.store(on != 0);
  // Only the calling thread's loaded domain changes at once; a thread with no domain sets just the
  // default.
  if (zarn_state != nullptr) zarn_state->backtrace_active = on != 0;
}

int zarn_runtime_warnings_active(void) { return warnings.load(); }
void zarn_set_runtime_warnings(int on) { warnings.store(on != 0); }

const char *zarn_strerror(int errnum, char *buf, size_t buflen)
{
  // This is the GNU strerror_r, which may return a string of its own and leave buf untouched, so
  // callers must use the result and not buf.
  return strerror_r(errnum, buf, buflen);
}
