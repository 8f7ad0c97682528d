/* Sanitizer builds only: the leak check at exit scans all of WebKit's heap,
 * which takes longer than the second the tray gives this program to end once
 * the window is closed (the tray would send SIGTERM). What it would find are
 * WebKit's and GTK's leaks; the memory errors AddressSanitizer looks for are
 * still looked for. */
const char *__asan_default_options(void);
const char *__asan_default_options(void) { return "detect_leaks=0"; }
