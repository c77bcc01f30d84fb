// Sanitized builds: the Java VM in this test process takes its own faults
// (implicit null checks, stack banging), and what the Java runtime allocates
// for itself and never frees is not reported (lsan-jvm.supp says which
// libraries); allocations without such a frame are.
#ifdef TAUDIT_SANITIZED
#define TAUDIT_SANITIZER_HOOK extern "C" __attribute__((visibility("default"))) const char*
TAUDIT_SANITIZER_HOOK __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1:"
         "detect_stack_use_after_return=0";
}
TAUDIT_SANITIZER_HOOK __lsan_default_options() { return "print_suppressions=0"; }
TAUDIT_SANITIZER_HOOK __lsan_default_suppressions() {
  return "leak:libjvm.so\nleak:libjava.so\nleak:libzip.so\nleak:libz.so.1\n";
}
#endif
