// Linked into the sanitizer builds of the program and the tests. A sanitizer
// report exits with 86 rather than the sanitizers' default 1, which is the
// status of a fatal stop: a test expecting a stop must not take a report on
// the stop path for the stop itself. ASAN_OPTIONS and UBSAN_OPTIONS in the
// environment still override these.
extern "C" const char* __asan_default_options() { return "exitcode=86"; }
extern "C" const char* __ubsan_default_options() { return "exitcode=86:print_stacktrace=1"; }
