// What the sanitizers do in the test and fuzz programs of a sanitized build,
// built in so that a program behaves the same under ctest, under the fuzzer
// and run by hand: the first report of either sanitizer ends it as failed,
// and leaks are reported. The environment (ASAN_OPTIONS, UBSAN_OPTIONS,
// LSAN_OPTIONS) still overrides any of it, as a test that switches identity
// does with LSAN_OPTIONS=detect_leaks=0.

extern "C" {

const char* __asan_default_options()
{
    return "halt_on_error=1:detect_leaks=1";
}

const char* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}

// The metadata library keeps every XMP namespace it meets for the life of
// the process: not a leak of ours.
const char* __lsan_default_suppressions()
{
    return "leak:Exiv2::XmpProperties::registerNs\n";
}

}  // extern "C"
