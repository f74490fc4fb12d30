// Turning off g++ 12's -Wrestrict around one statement. At -O3 it reports an
// overlapping copy inside std::string when a short literal is assigned to a
// string (GCC bug 105329) or put before one with + (GCC bug 105651); the
// copies cannot overlap. Other compilers do not know the warning.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define VERO_GCC_RESTRICT_OFF _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define VERO_GCC_RESTRICT_ON _Pragma("GCC diagnostic pop")
#else
#define VERO_GCC_RESTRICT_OFF
#define VERO_GCC_RESTRICT_ON
#endif
