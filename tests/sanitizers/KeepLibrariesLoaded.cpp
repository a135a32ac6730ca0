// Linked into the test programs that draw with OpenGL on a real X display. At exit the GL
// stack unloads Mesa's driver, and LeakSanitizer, which looks for leaks after that, then
// finds the driver's own blocks with nothing pointing at them and no module to name (so no
// suppression can match them). Unloading nothing keeps the driver's globals, and with them
// its blocks, in place until the leak check; leaks of our own code are found as before.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"))) int dlclose(void *)
{
    return 0;
}
#endif
