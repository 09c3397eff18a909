/* A library for tst_librarysearch to find, or not, beside the test program. */
__declspec(dllexport) int kestruneProbe(void)
{
    return 42;
}
