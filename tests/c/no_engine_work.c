/* no_engine_work.c: a program that holds the whole engine and does none of
 * its work (it reads the thread's error code and ends), for the hot-text
 * check to refuse: a run that shows no engine code has nothing to check. */
#include <bxapi.h>

int main(void)
{
    return bx_error_code() == bx_error_none ? 0 : 1;
}
