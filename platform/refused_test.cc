// What a layer's sources cannot include, compiled as the runner's own sources are
// (platform_runner_internal): the runner depends on verb and base publicly and on
// the leak check privately. Each case names a header beyond that, and must fail
// for that header alone; the control shows that what it depends on is found.
#include "base/error.h"
#include "leakcheck/leakcheck.h"
#include "runner/internal/options.h"
#include "runner/runner.h"
#include "verb/verb.h"

#if defined(CASE_internals_of_a_dependency)  // error once: leakcheck/internal/os_threads\.h'?:? (No such|file not)
#include "leakcheck/internal/os_threads.h"
#endif

#if defined(CASE_internals_of_a_public_dependency)  // error once: verb/internal/escape\.h'?:? (No such|file not)
#include "verb/internal/escape.h"
#endif

#if defined(CASE_a_layer_it_does_not_depend_on)  // error once: json/json\.h'?:? (No such|file not)
#include "json/json.h"
#endif

#if defined(CASE_a_layer_above)  // error once: assertion/assertion\.h'?:? (No such|file not)
#include "assertion/assertion.h"
#endif

#if defined(CASE_the_unit)  // error once: hushval/opaque\.h'?:? (No such|file not)
#include "hushval/opaque.h"
#endif
