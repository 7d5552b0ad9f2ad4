// Lock annotations: which lock guards a field, which lock a function needs.
// Clang's thread-safety analysis reads them; elsewhere they are notes only.
#pragma once

#if defined(__clang__)
#define QIV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QIV_THREAD_ANNOTATION(x)
#endif

#ifndef GUARDED_BY
#define GUARDED_BY(x) QIV_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef REQUIRES
#define REQUIRES(...) QIV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
