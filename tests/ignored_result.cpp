// Never part of a build that succeeds: the ignored_result_refused test compiles it and expects the compiler to
// refuse both calls, whose outcome and result nobody reads.
#include "host/failure.h"

Outcome fallible();
Result<int> measured();

void dropsBoth()
{
    fallible();
    measured();
}
