// The call log, and what tests read of the runtime's threads.
#include "internal.h"

namespace zarn::rt {

recorder<zarn_call_record> &calls = *new recorder<zarn_call_record>;

void log_slow(const char *what, intnat arg, intnat arg2) { calls.add({what, token(), arg, arg2}); }

} // namespace zarn::rt

using namespace zarn::rt;

uint32_t zarn_thread_token(void) { return token(); }
void zarn_test_log_start(void) { calls.start(); }
void zarn_test_log_stop(void) { calls.stop(); }
size_t zarn_test_log_size(void) { return calls.size(); }
zarn_call_record zarn_test_log_entry(size_t i) { return calls.at(i); }
