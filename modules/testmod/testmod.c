/* testmod.c - a tiny run-time library for the module loader tests. */
__attribute__((visibility("default"))) int testmod_answer(void) { return 42; }
