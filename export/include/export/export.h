/* The Export component's interface to its host. */
#ifndef EXPORT_EXPORT_H
#define EXPORT_EXPORT_H

/* Init is the one name the component offers: exported from its own DLL, and visible from a
   shared object that takes in the static library, where every other name stays hidden. */
#if defined(_WIN32)
#if defined(EXPORT_BUILDING_DLL)
#define EXPORT_API __declspec(dllexport)
#else
#define EXPORT_API
#endif
#elif defined(__GNUC__)
#define EXPORT_API __attribute__((visibility("default")))
#else
#define EXPORT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Waits until the component has finished initialising, then writes "something" to standard
   error. Callable from any thread, any number of times, except from a start-up routine that
   runs before the component's own on the same thread: that call would wait forever. */
EXPORT_API void Init(void);

#ifdef __cplusplus
}
#endif

#endif
