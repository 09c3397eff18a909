#pragma once

#include "host/failure.h"

#include <functional>

// Runs step until it succeeds, fails for a reason that lasts, or about two seconds have passed, waiting a little
// longer after each refusal that may be brief (platform::mayBeBrief): a scanner that opens a file the installer has
// just written keeps it for some milliseconds, not seconds. The waits are 10, 20, 40, ... 320 ms, then 320 ms again
// (1.9 s in all, after 11 tries); a step that succeeds, or fails otherwise, at once costs nothing more. For the
// installer's own entries alone: nothing another account made is tried again.
Outcome retryWhileBrief(const std::function<Outcome()>& step);
