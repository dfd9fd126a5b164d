/* The Export component's interface to its host. */
#ifndef EXPORT_EXPORT_H
#define EXPORT_EXPORT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Waits until the component has finished initialising, then writes "something" to standard
   error. Callable from any thread, any number of times, except from a start-up routine that
   runs before the component's own on the same thread: that call would wait forever. */
void Init(void);

#ifdef __cplusplus
}
#endif

#endif
