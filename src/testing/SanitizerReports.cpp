// Linked into every program of a sanitizer build (TARNWELL_SANITIZER_REPORTS): sends each
// process's reports to a file of its own in one folder of the build tree. The privileged worker
// and the tools it starts get a scrubbed environment, so ASAN_OPTIONS and the like never reach
// them; without this, a finding in one of them would go to a pipe nobody reads, or be lost with a
// leak report at exit. The options of the environment still apply on top of these.
#ifndef TARNWELL_SANITIZER_REPORTS_DIR
#error "built only with TARNWELL_SANITIZER_REPORTS"
#endif

#define TARNWELL_REPORTS(name) "log_path=" TARNWELL_SANITIZER_REPORTS_DIR "/" name

extern "C" {

const char* __asan_default_options()
{
    return TARNWELL_REPORTS("asan") ":detect_leaks=1";
}

const char* __lsan_default_options()
{
    return TARNWELL_REPORTS("lsan") ":suppressions=" TARNWELL_SANITIZER_SUPPRESSIONS "/lsan.supp";
}

const char* __ubsan_default_options()
{
    return TARNWELL_REPORTS("ubsan") ":print_stacktrace=1:halt_on_error=1";
}

const char* __tsan_default_options()
{
    return TARNWELL_REPORTS("tsan") ":halt_on_error=1:second_deadlock_stack=1:suppressions="
        TARNWELL_SANITIZER_SUPPRESSIONS "/tsan.supp";
}

}  // extern "C"
