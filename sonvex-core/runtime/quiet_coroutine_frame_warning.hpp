#pragma once
// Included by translation units that define asio coroutines.
//
// g++ 12 flags the operator delete of some awaitable frames as mismatched (at -O1 and
// -O2, depending on inlining). asio allocates and frees every frame with its own
// operator pair, so the warning is a false positive; it is silenced for the rest of
// the including file.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
