// The cores of the exports, one per line of api_table.h: the argument
// checks and the guarded call, on the context given. The classic and the
// handle forms (api_forms.cpp) are thin calls of these.
#pragma once
#include "context/context.h"
#include "vek/vek.h"

// Puts a comma before a parenthesized parameter or argument list that is
// not empty: (a, b) -> , a, b and () -> nothing.
#define VEK_TAIL(...) __VA_OPT__(, ) __VA_ARGS__

namespace vek::api {

#define VEK_FN(R, name, refused, params, args) R name(Context& link VEK_TAIL params);
#include "exports/api_table.h"
#undef VEK_FN

}  // namespace vek::api
