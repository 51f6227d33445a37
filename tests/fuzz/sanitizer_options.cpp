// The sanitizers' settings, built into every program of the sanitizer build (CMake option
// PAGORA_FUZZ). ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS given at run time add to
// these and win where they name the same setting.

// PAGORA_LEAK_CHECK: 1 where LeakSanitizer works (CMake tries it when configuring).
#ifndef PAGORA_LEAK_CHECK
#define PAGORA_LEAK_CHECK 1
#endif
#define PAGORA_STR2(x) #x
#define PAGORA_STR(x) PAGORA_STR2(x)

extern "C" {

// Any error ends the program with a report; leaks are checked at a normal exit.
const char* __asan_default_options() {
    return "halt_on_error=1:detect_leaks=" PAGORA_STR(PAGORA_LEAK_CHECK) ":detect_stack_use_after_return=1:"
           "check_initialization_order=1:strict_init_order=1:handle_abort=1";
}

const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1";
}

// Leaks inside third-party libraries that we cannot fix, each with the reason it is
// left alone. Our own code has no entry here.
const char* __lsan_default_suppressions() {
    return "";
}

}  // extern "C"
