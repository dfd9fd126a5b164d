/* SPDX-License-Identifier: MIT */
/* The life cycle of export/core/life_cycle.h, as Promela, for Spin to check in every
   interleaving.

   Read it beside the code: each inline has the name of the function it stands for, and each
   step (one statement, or one atomic block) is one atomic operation of that function, with the
   operation in its comment as FIELD.OPERATION(...), or a call of another; where Promela writes
   a function as an expression, a comment that holds only its call marks it ("StartedOver()").
   model_matches_code.py, beside this file, holds the two to the same steps in the same order,
   and the list of differences says where they differ by design. What the model keeps only to
   state its properties goes into the step next to it. Sequential consistency stands in for
   the memory orders. The locks, the fork guard and the events are the core's word lock and
   futex event, in futex.pml. CTest runs every configuration and every mutant
   (CMakeLists.txt).

   The threads: the host's main thread, which runs the component's start-up routine (Start)
   and, as the later caller, may call Init after it; up to two early callers, threads that a
   host's own start-up routines made and that call Init whenever they run, before the
   component's routine or after it; and the initialisation threads that Start creates. The -D
   parameters choose among them: EARLY_CALLERS (0 to 2), LATER_CALLER, NO_START_UP_ROUTINE.

   fork: the main thread and the first early caller may fork before their Init and after it,
   while the other threads are at any step; the second early caller runs the same code as the
   first, so its forks are the first one's with the two swapped. A child calls Init again once
   it has the thread alone. Two kinds of fork:
   - fork() with the handlers registered as it begins: PrepareFork (once for each
     registration), which lets a start under way come to run-time readiness and takes the last
     step under lastStepGuard if it is still to be taken, the copy, then AfterForkInParent or
     AfterForkInChild. With HOST_PREPARE_INIT the host has a prepare handler of its own,
     registered before the component's and so run after it, that calls Init on the forking
     thread;
     With HOST_PREPARE_LOCK the host has textbook handlers for a lock of its own (prepare takes
     it, parent and child let it go), registered before the component's, so run after it, or
     with HOST_LOCK_FIRST after, so run before it; the early caller makes its first Init call
     holding that lock;
   - a fork that runs no handler: one that began before they were registered, or _Fork. The
     C library blocks a registration while a fork runs, so its copy comes before the
     registration ends; the model lets the copy come at any step at all, which covers it.
   The model follows each fork into the child while fewer than MAXFORKS lie behind it, and the
   parent of every fork that runs the handlers (not counted: the parent is the same process);
   the parent of a fork that runs none goes on as if there had been no fork, which the run
   without it covers. FORKS_WITHOUT_HANDLERS_ONLY leaves out the first kind. With
   HOST_PREPARE_INIT the first kind may also begin before the component's handlers are
   registered: then the host's prepare handler alone runs, and its Init is the fork's.

   FORK_LOCK_HELD: the C library holds its lock on the fork handlers from a fork's first prepare
   handler to its last parent or child handler, and a registration waits for it (musl, glibc
   before 2.36; glibc since lets go of it around each handler). Then only the component's
   start-up routine registers the handlers, before it starts the component, and an Init never
   does.

   SIGNAL_FORK adds a fork from a signal handler: it comes at any step of a host thread that
   is inside Init, from its first load of stage to the release of the print lock after its
   write (SIGNAL_WHILE_ASLEEP: only while it sleeps in the kernel), and the handler returns
   into that step in the child, where the thread goes on alone, and calls Init again once that
   call has returned. The initialisation thread blocks every signal, so it is never the one.
   The handler may fork with fork() or _Fork: the handlers make no difference to the child,
   whose page is wiped either way, only to when the copy can come, and the model lets it come
   at any step. It counts in MAXFORKS, one in each run; its parent goes on as if the signal had
   not come. SIGNAL_FORK_ONLY leaves out every other fork; SIGNAL_PAST_READINESS lets the
   signal come only once the thread has found the component ready: on its way to the print
   lock, asleep in it, or in the write, holding it.

   NESTED_START: the component in a shared library whose start-up routines have not run when
   the first Init comes, from the executable's earliest start-up code (.preinit_array) on the
   main thread or on an early caller that it started. KeepLoaded's dlopen runs them then, on
   the thread that keeps the object loaded, and the component's StartUpRoutine is a Start nested in
   that thread's own; the loader runs them once, there or as the main thread's START_UP.

   WINDOWS: Windows, which has no fork (MAXFORKS 0), and whose loader lock every new thread
   takes before it runs (its DLL_THREAD_ATTACH) and again as it ends (DLL_THREAD_DETACH). The
   main thread runs the component's start-up routine; the first early caller holds a lock of the
   host's around its Init, whenever it runs; the second loads a DLL of the host's, whose DllMain,
   under the loader lock, takes that lock (and with DLL_MAIN_INIT calls Init holding both). The
   component is in the executable, which KeepLoaded does not pin, or with COMPONENT_IN_DLL in a
   DLL, whose start-up code runs under the loader lock before the host's threads run and pins it
   there. With ATTACH_TAKES_HOST_LOCK a DLL of the host's that was loaded before makes every new
   thread take the host's lock in its DLL_THREAD_ATTACH, under the loader lock. Exit is not
   modelled: ProcessIsExiting is false (the handshake tests and plugin_test's
   ExitTest hold it).

   The child of a fork has the forking thread alone: each other thread runs inside "unless it is
   gone" and stops at once (the child waits until all have, so that none lingers in its states;
   in the child of a signal handler's fork they stop while its thread goes on). Its per-process
   state is a child's: the page here, with the readiness objects and the fork guard in it,
   zeroed where ForgetInChildren has marked it (MADV_WIPEONFORK), then by AfterForkInChild where
   the handlers ran; an event that reads 0 is a forgotten one, on which Wait returns. The
   history (initHasRun, registration, forgottenInChildren, keptLoaded, the registrations) is
   copied. The print lock is in the page, and goes with it. A thread that went on in the child
   of a signal handler's fork finds the state zeroed under it: its waits end, StartedOver says
   so, and WaitUntilReady starts over; one past the readiness check goes on to its write, and
   finds the print lock free, or, holding it, finds nothing left to release.

   What is checked, in every interleaving:
   - the print lock excludes: never two writes at once;
   - no write before ready: the write's Init found the process at kReady, with init
     committed, and the process is still there, unless a signal handler's fork carried the
     thread into a child since;
   - one initialisation thread per process, and one RunInitialisation per process. In the
     child of a signal handler's fork that came between Start's compare-and-swap and the
     thread's creation, the thread is created in the child while stage reads kNotStarted, and
     the caller may start over and create a second, which finds the claim taken and ends: the
     model allows that one;
   - the stage never goes back from kReady;
   - the readiness objects are created once per process, no lock or event is created afresh
     while a thread of the process holds it or sleeps on it, and none is used as a child
     copied it;
   - init is committed (initHasRun.store(true)) at most once in each history: a process, the
     child it is of, that one's parent, back to the first. Once means this: a fork that runs
     the handlers never copies the process while a thread is in the last step, from the check
     of initHasRun to the store of kReady, so init is never split, unless the process had not
     begun to start when the component's prepare handler looked (notStarted). Such a fork, and
     a fork that the handlers miss, can copy the process while init runs; the child, which never saw that init finish,
     runs it again from the start, and only its own run commits, so a history may begin init
     twice but commits it once, and nothing in it is written before that commit;
   - every Init returns, in the parent and in each child (no deadlock, no lost wake-up): the
     LTL property returns, under weak fairness (pan -a -f), where spurious wake-ups may come
     but are never relied on.

   The mutants that the runner applies, each with -D, besides those of futex.pml:
     MUTANT_START_STORE        Start's compare-and-swap on stage replaced by a plain store
     MUTANT_CHILD_KEEPS_STATE  a child of fork keeps its per-process state: neither the kernel
                               nor AfterForkInChild zeroes it
     MUTANT_FORK_HOLDS_OFF_FIRST
                               PrepareFork holds the guard at once, leaving the way to the gate
                               behind it while the other prepare handlers run
     MUTANT_LAST_STEP_IGNORES_INIT_HAS_RUN
                               TakeLastStep runs init whenever the gate is shut, whether or not
                               the history has run it
     MUTANT_LAST_STEP_UNGUARDED
                               RunInitialisation takes the last step without the fork guard
     MUTANT_NO_START_OVER      WaitUntilReady returns after one round of waits, whatever stage
                               reads
     MUTANT_PRINT_LOCK_OUTSIDE the print lock outside the per-process state, in memory that a
                               child keeps, made afresh only by runtime::Open
     MUTANT_KEEP_LOADED_IN_ONCE
                               KeepLoaded inside the registration's once, as RegisterForkHandlers's first
                               step, instead of before it
     MUTANT_INIT_REGISTERS     with FORK_LOCK_HELD, Init's Start registers the handlers too, as
                               where the C library lets a fork handler register
     MUTANT_CLAIM_UNDER_LOADER_LOCK_ONLY
                               with WINDOWS, only a caller that holds the loader lock initialises
                               in place of a thread that has not begun; the others wait for it
     MUTANT_PIN_THE_EXECUTABLE with WINDOWS, KeepLoaded pins the executable too, which takes the
                               loader lock */

#include "futex.pml"

#ifndef MAXFORKS
#define MAXFORKS 1
#endif

/* The host's threads: the main thread and the early callers; initialisation threads come after
   them. */
#ifndef EARLY_CALLERS
#define EARLY_CALLERS 2
#endif
#define MAIN 0
#define HOSTS ((1 << (EARLY_CALLERS + 1)) - 1)

/* life_cycle.h's enums */
#define kNotStarted 0
#define kStarting 1
#define kRuntimeReady 2
#define kReady 3
#define kNobody 0
#define kTheThread 1
#define kTheCaller 2
#define kAbsent 0
#define kRunning 1
#define kDone 2
#define kUnregistered 0
#define kRegistering 1
#define kRegistered 2

/* ProcessState here: zero in every child of fork. Its events, doneLock, lastStepGuard and the
print lock (runtime.printLock) are futex.pml's words of RUNTIME_READY_EVENT, GATE_EVENT,
DONE_LOCK, LAST_STEP_GUARD and PRINT_LOCK. */
byte stage;
byte initialisedBy;
byte forkHandlers;
byte readinessObjects;
bool runtimeDone;

/* The history, which a child keeps. */
bool forgottenInChildren;
byte registration;
bool initHasRun;
byte registrations;  /* the fork handlers' entries in the C library, which a child inherits */
bool wipeOnFork;     /* ForgetInChildren has marked here's page, as the child's page is too */
bool keptLoaded;     /* the object has been opened again to keep it loaded */
bool startUpRan;     /* the object's start-up routines, the component's StartUpRoutine among them */
byte hostLock;       /* HOST_PREPARE_LOCK, WINDOWS: a lock of the host's own, as its holder's
                        number + 1; 0 while free */
byte forkLock;       /* FORK_LOCK_HELD: the fork that holds the C library's lock on the handlers,
                        as its thread's number + 1; 0 while none does */

#ifdef WINDOWS
/* The loader lock, a critical section: its owner as SELF, 0 while free, and how often the owner
   has taken it. The host's lock that the DLL's DllMain takes is hostLock. */
byte loaderLock;
byte loaderDepth;
bool processAttached;  /* COMPONENT_IN_DLL: the component's DLL has run its start-up code */
#define NewThreadsNeedTheLoaderLock true
#define ProcessIsExiting false

inline EnterLoaderLock() {
  atomic { loaderLock == 0 || loaderLock == SELF -> loaderLock = SELF; loaderDepth++ }
}
inline LeaveLoaderLock() {
  atomic { loaderDepth--; if :: loaderDepth == 0 -> loaderLock = 0 :: else fi }
}
#endif

/* What the model keeps to check the code, none of it the code's. Per process: */
byte alive = HOSTS;        /* the threads the process has */
byte hostRunning = HOSTS;  /* the host threads whose calls have not all returned */
byte threadsStarted;       /* initialisation threads started */
bool signalChild;          /* the process is the child of a signal handler's fork */
byte initialising;         /* RunInitialisation calls */
byte objectsCreated;       /* Once(here.readinessObjects) done */
byte writing;              /* the threads in a write to standard error */
byte sawReady;             /* the threads that have found the component ready in their Init */
bool inLastStep;           /* a thread is in the last step, from initHasRun's check to the gate */
byte waiting;              /* the host threads inside WaitUntilReady that a signal may fork on */
/* Per history: */
byte commits;              /* init committed */
/* Across the run: */
byte gone;                 /* the threads that the children of forks do not have, still to stop */
byte forks;
byte nextThread = 3;       /* the number that the next thread gets */

inline EnterHostLock() { atomic { hostLock == 0 -> hostLock = SELF } }
inline LeaveHostLock() { hostLock = 0 }

inline Forget() {  /* here, zeroed */
  stage = 0; initialisedBy = 0; forkHandlers = 0; readinessObjects = 0; runtimeDone = 0;
  word[RUNTIME_READY_EVENT] = kForgotten; word[GATE_EVENT] = kForgotten;
  word[DONE_LOCK] = 0; owner[DONE_LOCK] = 0; depth[DONE_LOCK] = 0;
  word[LAST_STEP_GUARD] = 0; owner[LAST_STEP_GUARD] = 0; depth[LAST_STEP_GUARD] = 0;
#ifndef MUTANT_PRINT_LOCK_OUTSIDE
  word[PRINT_LOCK] = 0; owner[PRINT_LOCK] = 0; depth[PRINT_LOCK] = 0
#else
  skip
#endif
}

/* A lock of here, copied as it was: the child may not use it before it creates it afresh. */
inline KeepLock(L) {
  if :: word[L] != 0 || owner[L] != 0 -> word[L] = COPIED :: else fi;
  owner[L] = 0; depth[L] = 0
}

/* here, copied as it was: the child may use no lock or event in it before it creates it afresh,
   since a thread that it does not have may have been in the middle of it. The fork guard is
   kept as it is, held by the forking thread where the handlers ran. */
inline KeepHere() {
  KeepLock(DONE_LOCK);
#ifndef MUTANT_PRINT_LOCK_OUTSIDE
  KeepLock(PRINT_LOCK);
#endif
  if :: word[RUNTIME_READY_EVENT] != kForgotten -> word[RUNTIME_READY_EVENT] = COPIED :: else fi;
  if :: word[GATE_EVENT] != kForgotten -> word[GATE_EVENT] = COPIED :: else fi
}

/* Once(state, create), one inline for each create: the registration's nests a Start, with a Once of
   its own, in KeepLoaded, and Promela has neither recursion nor inlines passed as arguments.
   seen: what the compare-and-swap found. */
#define ONCE(name, create, created)                                                           \
inline name(state) {                                                                          \
  if                                                                                          \
  :: state == kDone  /* state.load() == kDone */                                              \
  :: else ->                                                                                  \
     do                                                                                       \
     :: /* state.compare_exchange_strong(kAbsent, kRunning) */                                \
        atomic { seen = state; if :: seen == kAbsent -> state = kRunning :: else fi };        \
        if                                                                                    \
        :: seen == kAbsent ->                                                                 \
           create();                                                                          \
           /* state.compare_exchange_strong(kRunning, kDone), or create again on a state that \
              fork wiped under it */                                                          \
           atomic { seen = state; if :: seen == kRunning -> state = kDone; created :: else fi }; \
           if :: seen == kRunning -> break :: else fi                                         \
        :: seen == kDone -> break                                                             \
        :: else  /* Pause */                                                                  \
        fi                                                                                    \
     od                                                                                       \
  fi                                                                                          \
}

/* CreateReadinessObjects, under Once(here.readinessObjects). */
inline CreateReadinessObjects() {
  CreateEvent(RUNTIME_READY_EVENT);
  CreateEvent(GATE_EVENT);
  CreateLock(DONE_LOCK)
}

/* The readiness objects are made once per process. */
ONCE(OnceObjects, CreateReadinessObjects, objectsCreated++; assert(objectsCreated == 1))

inline EnsureReadinessObjects() { OnceObjects(readinessObjects) }

/* Signal(event): Set, which cannot fail here */
inline Signal(E) { Set(E) }

/* HoldOffForks and AllowForks: the fork guard is a word lock of its own */
inline HoldOffForks() { Acquire(LAST_STEP_GUARD) }
inline AllowForks() { Release(LAST_STEP_GUARD) }

/* MarkRuntimeReady */
inline MarkRuntimeReady() {
  EnsureReadinessObjects();
  /* stage.store(kRuntimeReady); the stage never goes back */
  atomic { assert(stage != kReady); stage = kRuntimeReady };
  Acquire(DONE_LOCK);
  runtimeDone = true;  /* here.runtimeDone = true */
  Release(DONE_LOCK);
  Signal(RUNTIME_READY_EVENT)
}

/* RuntimeDoneUnderLock, into done */
inline RuntimeDoneUnderLock() {
  Acquire(DONE_LOCK);
  done = runtimeDone;  /* const bool done = here.runtimeDone */
  Release(DONE_LOCK)
}

/* WaitForRuntimeReady */
inline WaitForRuntimeReady() {
  if
  :: stage >= kRuntimeReady  /* stage.load() >= kRuntimeReady */
  :: else ->
     EnsureReadinessObjects();
     do
     /* while (!StartedOver() && !RuntimeDoneUnderLock()) Wait(here.runtimeReadyEvent) */
     :: stage == kNotStarted -> break  /* StartedOver() */
     :: else ->
        RuntimeDoneUnderLock();
        if
        :: done -> break
        :: else -> Wait(RUNTIME_READY_EVENT)
        fi
     od
  fi
}

/* WaitForGate */
inline WaitForGate() {
  do
  :: stage == kReady -> break  /* stage.load() != kReady */
  :: else ->
     if
     :: stage == kNotStarted -> break  /* StartedOver() */
     :: else -> Wait(GATE_EVENT)
     fi
  od
}

/* OpenGate: the stage never goes back from kReady */
inline OpenGate() {
  atomic { stage = kReady; inLastStep = false };  /* stage.store(kReady) */
  Signal(GATE_EVENT)
}

/* TakeLastStep, under the fork guard */
inline TakeLastStep() {
  if
  :: stage == kReady  /* stage.load() == kReady */
  :: else ->
     /* initHasRun.load() */
#ifdef MUTANT_LAST_STEP_IGNORES_INIT_HAS_RUN
     atomic { done = false; inLastStep = true };
#else
     atomic { done = initHasRun; inLastStep = true };
#endif
     if
     :: !done ->
        skip;  /* RunInitialisers: init reads the clock and seeds randSource */
        /* initHasRun.store(true) */
        atomic { assert(commits == 0); commits++; initHasRun = true }
     :: else
     fi;
     OpenGate()
  fi
}

/* OpenRuntime: runtime::Open, which creates the print lock */
inline OpenRuntime() {
  atomic { initialising++; assert(initialising == 1); CreateLock(PRINT_LOCK) }
}

/* RunInitialisation */
inline RunInitialisation() {
  OpenRuntime();
  MarkRuntimeReady();
#ifdef MUTANT_LAST_STEP_UNGUARDED
  TakeLastStep()
#else
  HoldOffForks();
  TakeLastStep();
  AllowForks()
#endif
}

/* Claim(who), into claimed */
inline Claim(who) {
  /* initialisedBy.compare_exchange_strong(kNobody, who) */
  atomic { if :: initialisedBy == kNobody -> initialisedBy = who; claimed = true :: else -> claimed = false fi }
}

/* PrepareFork, AfterForkInParent, AfterForkInChild */
inline PrepareFork() {
#ifdef MUTANT_FORK_HOLDS_OFF_FIRST
  HoldOffForks()
#else
  /* while ((stage = stage.load()) == kStarting) Pause(round) */
  atomic { stage != kStarting -> notStarted = (stage == kNotStarted) };
  if
  :: !notStarted ->
     /* CallerHoldsForksOff() */ done = (owner[LAST_STEP_GUARD] == SELF);  /* inOwnStep */
     HoldOffForks();
     if
     :: /* stage.load() == kRuntimeReady */ !done && stage == kRuntimeReady -> TakeLastStep()
     :: else
     fi
  :: else
  fi
#endif
}
inline AfterForkInParent() {
  if
  :: /* CallerHoldsForksOff() */ owner[LAST_STEP_GUARD] == SELF -> AllowForks()
  :: else
  fi
}
inline AfterForkInChild() {
#ifdef MUTANT_CHILD_KEEPS_STATE
  skip
#else
  atomic { Forget() }  /* new (&here) ProcessState{} */
#endif
}

/* InitHasRun, into done */
inline InitHasRun() { done = initHasRun /* initHasRun.load() */ }

/* What Start does once the process is set up: the start itself, by the first thread here. */
inline StartRest() {
#ifdef MUTANT_START_STORE
  stage = kStarting; st = kNotStarted;  /* stage.store(kStarting), as if it had been the first */
#else
  /* stage.compare_exchange_strong(kNotStarted, kStarting) */
  atomic { st = stage; if :: st == kNotStarted -> stage = kStarting :: else fi };
#endif
  if
  :: st != kNotStarted
  :: else ->
     InitHasRun();
     if :: done -> Claim(kTheCaller) :: else -> claimed = false fi;
     if
     :: claimed -> RunInitialisation()
     :: else ->
        /* StartThread(RunInitialisationThread) */
        atomic {
          threadsStarted++; assert(threadsStarted == 1 || signalChild && threadsStarted == 2);
          assert(nextThread < MAXT);
          alive = alive | (1 << nextThread);
          run InitThread(nextThread);
          nextThread++
        }
     fi
  fi
}

inline ForgetInChildrenOnce() {
  if
  :: !forgottenInChildren ->  /* forgottenInChildren.load() */
     wipeOnFork = true;  /* ForgetInChildren(&here, sizeof here): madvise(MADV_WIPEONFORK) */
     forgottenInChildren = true  /* forgottenInChildren.store(true) */
  :: else
  fi
}

/* ForkHandlersRegistered, into phase */
inline ForkHandlersRegistered() { phase = registration /* registration.load() */ }

/* RegisterForkHandlers, under Once(here.forkHandlers). phase: what the load found. keepLoaded: whether it keeps
   the object loaded itself, as it did once (MUTANT_KEEP_LOADED_IN_ONCE); not in the Start that
   such a KeepLoaded nests, whose own KeepLoaded runs no start-up routine again. */
#define REGISTER_FORK_HANDLERS(name, keepLoaded)                                                     \
inline name() {                                                                              \
  ForkHandlersRegistered();                                                                  \
  if                                                                                         \
  :: phase == kRegistered                                                                         \
  :: else ->                                                                                 \
     registration = kRegistering;  /* registration.store(kRegistering) */                        \
     keepLoaded;                                                                             \
     /* OnFork: pthread_atfork(PrepareFork, AfterForkInParent, AfterForkInChild), which      \
        waits for the C library's lock on the handlers (forkLock stays 0 without             \
        FORK_LOCK_HELD) */                                                                   \
     atomic { forkLock == 0 -> assert(registrations < 3); registrations++ };                 \
     registration = kRegistered  /* registration.store(kRegistered) */                                     \
  fi                                                                                         \
}

REGISTER_FORK_HANDLERS(RegisterForkHandlersNested, skip)
ONCE(OnceForkHandlersNested, RegisterForkHandlersNested, skip)

/* Whether Start registers the fork handlers itself: everywhere but where the C library holds
   its lock on them across a fork, since Start may run inside one, in a host's fork handler. */
#if defined(FORK_LOCK_HELD) && !defined(MUTANT_INIT_REGISTERS)
#define START_REGISTERS false
#else
#define START_REGISTERS true
#endif

/* The Start of the component's start-up routine, run by KeepLoaded on the thread of the Start
   that it is nested in: it finds the object kept loaded (keptLoaded.exchange(true) is true).
   Where only the start-up routine registers, it does so first (StartUpRoutine). */
inline NestedStart() {
#ifdef FORK_LOCK_HELD
  ForgetInChildrenOnce();
  OnceForkHandlersNested(forkHandlers);
#endif
  if
  :: stage != kNotStarted  /* stage.load() != kNotStarted */
  :: else ->
     ForgetInChildrenOnce();
#ifndef MUTANT_KEEP_LOADED_IN_ONCE
     atomic { assert(keptLoaded) };
#endif
     if :: START_REGISTERS -> OnceForkHandlersNested(forkHandlers) :: else fi;
     StartRest()
  fi
}

/* KeepLoaded: dlopen(RTLD_NOLOAD) of the shared library, which runs the object's start-up
   routines on the calling thread if they have not run yet (NESTED_START: an Init from the
   executable's earliest start-up code, before them), the component's StartUpRoutine among them.
   Otherwise it changes nothing that another thread reads. */
inline KeepLoaded() {
#if defined(WINDOWS)
  /* GetModuleHandleExW(..._PIN) takes the loader lock: for a DLL only, the executable staying
     anyway */
#if defined(COMPONENT_IN_DLL) || defined(MUTANT_PIN_THE_EXECUTABLE)
  EnterLoaderLock(); LeaveLoaderLock()
#else
  skip
#endif
#elif defined(NESTED_START)
  if
  :: atomic { !startUpRan -> startUpRan = true }; NestedStart()
  :: else
  fi
#else
  skip
#endif
}

#ifdef MUTANT_KEEP_LOADED_IN_ONCE
REGISTER_FORK_HANDLERS(RegisterForkHandlers, KeepLoaded())
#else
REGISTER_FORK_HANDLERS(RegisterForkHandlers, skip)
#endif
ONCE(OnceForkHandlers, RegisterForkHandlers, skip)

/* Start */
inline Start() {
  if
  :: stage != kNotStarted  /* stage.load() != kNotStarted */
  :: else ->
     ForgetInChildrenOnce();
#ifndef MUTANT_KEEP_LOADED_IN_ONCE
     /* if (!keptLoaded.exchange(true)) KeepLoaded(): once in the history, by the first thread */
     atomic { done = keptLoaded; keptLoaded = true };
     if :: !done -> KeepLoaded() :: else fi;
#endif
     /* if (platform::ForkHandlersMayRegister()) Once(here.forkHandlers, RegisterForkHandlers) */
     if :: START_REGISTERS -> OnceForkHandlers(forkHandlers) :: else fi;
     StartRest()
  fi
}

/* StartUpRoutine, the component's start-up routine: where only it registers the handlers, it does so
   first (StartUpRoutine), also when an early Init has started the component. */
inline StartUpRoutine() {
#ifdef FORK_LOCK_HELD
  ForgetInChildrenOnce();
  OnceForkHandlers(forkHandlers);
#endif
  Start()
}

/* WaitUntilReady. NewThreadsNeedTheLoaderLock and ProcessIsExiting are false where there is
   fork: the steps they guard, Windows' alone, are built with WINDOWS only. */
inline WaitUntilReady() {
  do
  :: Start();
#ifdef WINDOWS
#ifdef MUTANT_CLAIM_UNDER_LOADER_LOCK_ONLY
     if :: loaderLock == SELF -> Claim(kTheCaller); if :: claimed -> RunInitialisation() :: else fi :: else fi;
#else
     if :: NewThreadsNeedTheLoaderLock -> Claim(kTheCaller); if :: claimed -> RunInitialisation() :: else fi :: else fi;
#endif
     if :: ProcessIsExiting && stage != kReady /* stage.load() */ -> break :: else fi;
#endif
     WaitForRuntimeReady();
     WaitForGate();
#ifdef MUTANT_NO_START_OVER
     atomic { sawReady = sawReady | BIT }; break
#else
     if
     /* while (stage.load() != kReady) */
     :: atomic { stage == kReady -> sawReady = sawReady | BIT } -> break
     :: else
     fi
#endif
  od
}

/* runtime::Print(here.runtime). The write checks what the readiness check found: the process
   was ready, init committed; in the child of a signal handler's fork that came after the
   check, in the parent. */
inline Print() {
  Acquire(PRINT_LOCK);
  /* WriteToStandardError: the write begins */
  atomic {
    assert((sawReady & BIT) && initHasRun && (stage == kReady || signalChild));
    assert(writing == 0); writing = BIT
  };
  writing = 0;  /* and ends */
  Release(PRINT_LOCK)
}

/* Init. interruptible: the thread's bit if a signal handler may fork on it, at any step of it. */
inline Init(interruptible) {
  waiting = waiting | interruptible;
  if
  :: atomic { stage == kReady -> sawReady = sawReady | BIT }  /* stage.load() != kReady */
  :: else -> WaitUntilReady()
  fi;
  Print();
  atomic { waiting = waiting & ~BIT; sawReady = sawReady & ~BIT }
}

/* The copy, in the child: the forking thread alone; gone has the threads still to stop.
   fromSignal: the forking thread is inside Init, where it may use the print lock before it
   creates it afresh; a copy of it that nobody held is as good as a fresh one there. */
inline BecomeTheChild(fromSignal) {
  forks++; inChild = true;
  gone = gone | (alive & ~BIT);
  alive = BIT; hostRunning = hostRunning & BIT;
  asleep[0] = 0; asleep[1] = 0; asleep[2] = 0; asleep[3] = 0; asleep[4] = 0; asleep[5] = 0;
  threadsStarted = 0; initialising = 0; objectsCreated = 0; inLastStep = false;
  writing = writing & BIT; sawReady = sawReady & BIT;
  signalChild = fromSignal;
  waiting = waiting & BIT;
  /* The C library's lock on the handlers, if a thread that the child does not have held it:
     then every registration in the child, the host's too, would wait for ever, which is the C
     library's own and no case of the component's, since a child registers nothing of its own
     but in the start-up routine that a fork before it leaves to the child. */
  if :: forkLock != me + 1 -> forkLock = 0 :: else fi;
#ifdef HOST_PREPARE_LOCK
  /* The same for the host's own lock, held by a thread that the child does not have in a fork
     that runs no handler: the host's concern, since its handlers cannot see that fork. */
  if :: hostLock != me + 1 -> hostLock = 0 :: else fi;
#endif
#ifdef MUTANT_PRINT_LOCK_OUTSIDE
  /* a lock outside here, in memory that the child keeps: copied as it was, held maybe by a
     thread that the child does not have. A child forked outside Init makes it afresh before it
     uses it (runtime::Open); the thread of a signal handler's fork may use it at once. */
  if :: !fromSignal -> KeepLock(PRINT_LOCK) :: else fi;
#endif
#ifdef MUTANT_CHILD_KEEPS_STATE
  KeepHere()
#else
  if :: wipeOnFork -> Forget() :: else -> KeepHere() fi
#endif
}

#ifdef FORK_LOCK_HELD
#define FORK_LOCK forkLock = me + 1
#else
#define FORK_LOCK skip
#endif

/* fork() or a fork that runs no handler, or none, by a host thread, outside the component.
   handlers: how many registrations the fork runs, ran: how many it has run; inChild: whether
   the model follows the child. */
inline MayFork() {
#if MAXFORKS > 0 && !defined(SIGNAL_FORK_ONLY)
  if
  :: /* fork() with the handlers registered when it begins */
#ifdef FORKS_WITHOUT_HANDLERS_ONLY
     false;
#else
     /* the C library's lock, taken as the first prepare handler runs */
#if defined(HOST_PREPARE_INIT) || defined(HOST_PREPARE_LOCK)
     atomic { me <= 1 && forkLock == 0 -> handlers = registrations; FORK_LOCK };
#else
     atomic { me <= 1 && registrations > 0 && forkLock == 0 -> handlers = registrations; FORK_LOCK };
#endif
#endif
#if defined(HOST_PREPARE_LOCK) && defined(HOST_LOCK_FIRST)
     HostPrepare();
#endif
     do :: ran < handlers -> PrepareFork(); ran++ :: else -> ran = 0; break od;
#if defined(HOST_PREPARE_LOCK) && !defined(HOST_LOCK_FIRST)
     HostPrepare();
#endif
#ifdef HOST_PREPARE_INIT
     /* the host's prepare handler, registered before the component's and so run after it */
     Init(0);
#endif
     /* the copy; the last step is held off by the component's prepare handler, if it ran */
     atomic {
       assert(handlers == 0 || !inLastStep || notStarted);
       if
       :: inChild = false
       :: forks < MAXFORKS -> BecomeTheChild(false)
       fi
     };
     if :: inChild -> gone == 0 :: else fi;
     do
     :: ran < handlers ->
        if :: inChild -> AfterForkInChild() :: else -> AfterForkInParent() fi;
        ran++
     :: else -> ran = 0; handlers = 0; break
     od;
#ifdef HOST_PREPARE_LOCK
     LeaveHostLock();  /* the host's parent or child handler */
#endif
     forkLock = 0  /* let go of once the last parent or child handler has run */
  :: /* a fork that runs no handler: one that began before they were registered, or _Fork */
     atomic { me <= 1 && forks < MAXFORKS -> BecomeTheChild(false) };
     gone == 0
  :: inChild = false  /* no fork */
  fi
#else
  skip
#endif
}

/* HOST_PREPARE_LOCK: the host's textbook handlers for a lock of its own, registered at its start,
   before the component's (so run after it) or with HOST_LOCK_FIRST after (so run before it):
   prepare takes the lock, parent and child let it go. */
inline HostPrepare() { EnterHostLock() }

/* RunInitialisationThread, on the thread that Start created. */
inline RunInitialisationThread() {
  Claim(kTheThread);
  if :: claimed -> RunInitialisation() :: else fi
}

proctype InitThread(byte me) {
  byte st, seen, phase;
  bool claimed, done;
  {
#ifdef WINDOWS
    EnterLoaderLock();  /* DLL_THREAD_ATTACH */
#ifdef ATTACH_TAKES_HOST_LOCK
    EnterHostLock(); LeaveHostLock();
#endif
    LeaveLoaderLock();
    RunInitialisationThread();
    EnterLoaderLock(); LeaveLoaderLock();  /* DLL_THREAD_DETACH */
#else
    RunInitialisationThread();
#endif
    alive = alive & ~BIT
  } unless {
    atomic { (alive & BIT) == 0 -> gone = gone & ~BIT; st = 0; seen = 0; phase = 0; claimed = 0; done = 0 }
  }
}

#ifdef SIGNAL_FORK
#define INTERRUPTIBLE BIT
#if defined(SIGNAL_WHILE_ASLEEP)
#define INTERRUPTED(t) ((waiting & (1 << (t))) && asleep[t] != 0)
#elif defined(SIGNAL_PAST_READINESS)
#define INTERRUPTED(t) ((waiting & (1 << (t))) && (sawReady & (1 << (t))))
#else
#define INTERRUPTED(t) (waiting & (1 << (t)))
#endif
/* A signal handler of the host's that forks (with fork or _Fork) on a host thread inside
   WaitUntilReady, at any step of it, and returns into it in the child: the child goes on with
   that thread where it was, asleep or not, here zeroed. The parent goes on as if the signal had
   not come, which the run without it covers: the handler's fork only holds the guard a while. */
proctype SignalHandlerFork() {
  byte me;
  bool inChild;
  atomic {
    forks < MAXFORKS && waiting != 0;
    if
    :: INTERRUPTED(0) -> me = 0
    :: INTERRUPTED(1) -> me = 1
    :: INTERRUPTED(2) -> me = 2
    fi;
    BecomeTheChild(true)
  }
}
#else
#define INTERRUPTIBLE 0
#endif

/* What a host thread does next. */
#define START_UP 0    /* the component's start-up routine, StartUpRoutine */
#define CALL 1        /* Init */
#define AFTER_CALL 2  /* nothing, but it may fork */
#define CALL_AGAIN 3  /* Init again, in the child of a fork made after the first, or in the
                         child of a signal handler's fork, once the Init it forked in returned */
#define EARLIEST_CALL 4  /* Init from the executable's .preinit_array, before the object's
                            start-up routines (NESTED_START); then START_UP */

/* A host thread. The main thread runs the component's start-up routine first and, as the later
   caller, calls Init after it; an early caller calls Init at once. It may fork before each of
   these and after its Init, and the child of that last fork calls Init again. */
proctype Host(byte me; byte next) {
  byte st, seen, phase, handlers, ran;
  bool claimed, done, inChild, notStarted;
  {
    do
    :: if :: next != CALL_AGAIN -> MayFork() :: else fi;
       if
       :: next == START_UP ->
#if defined(NESTED_START)
          /* the loader runs the object's start-up routines unless KeepLoaded ran them */
          if :: atomic { !startUpRan -> startUpRan = true }; StartUpRoutine() :: else fi;
#elif defined(WINDOWS) && defined(COMPONENT_IN_DLL)
          /* the DLL's start-up code, in its DllMain, as the process starts */
          EnterLoaderLock(); StartUpRoutine(); LeaveLoaderLock();
          processAttached = true;
#else
          StartUpRoutine();
#endif
#ifdef LATER_CALLER
          next = CALL
#else
          break
#endif
       :: next == CALL || next == CALL_AGAIN ->
#ifdef HOST_PREPARE_LOCK
          /* the early caller makes its first call holding the host's lock */
          if :: me == 1 && next == CALL -> EnterHostLock() :: else fi;
#endif
          Init(INTERRUPTIBLE);
#ifdef HOST_PREPARE_LOCK
          if :: hostLock == SELF -> LeaveHostLock() :: else fi;
#endif
          if :: next == CALL -> next = AFTER_CALL :: else -> break fi
       :: next == EARLIEST_CALL ->
          Init(INTERRUPTIBLE);
          next = START_UP
       :: next == AFTER_CALL ->
          if :: inChild || signalChild -> next = CALL_AGAIN :: else -> break fi
       fi
    od;
    atomic { hostRunning = hostRunning & ~BIT; alive = alive & ~BIT }
  } unless {
    atomic {
      (alive & BIT) == 0 -> gone = gone & ~BIT; next = 0; st = 0; seen = 0; phase = 0; handlers = 0; ran = 0;
      claimed = 0; done = 0; inChild = 0; notStarted = 0
    }
  }
}

#ifdef WINDOWS
#ifdef COMPONENT_IN_DLL
#define BEGIN_AFTER_PROCESS_ATTACH processAttached
#else
#define BEGIN_AFTER_PROCESS_ATTACH true
#endif
/* A host thread that holds a lock of its own around its Init. */
proctype CallerUnderHostLock(byte me) {
  byte st, seen, phase;
  bool claimed, done;
  BEGIN_AFTER_PROCESS_ATTACH;
  EnterHostLock();
  Init(0);
  LeaveHostLock();
  atomic { hostRunning = hostRunning & ~BIT; alive = alive & ~BIT }
}

/* A host thread that loads a DLL of its own: LoadLibrary holds the loader lock over its DllMain,
   which takes the host's lock, and with DLL_MAIN_INIT calls Init under both. */
proctype DllLoad(byte me) {
  byte st, seen, phase;
  bool claimed, done;
  BEGIN_AFTER_PROCESS_ATTACH;
  EnterLoaderLock();
  EnterHostLock();
#ifdef DLL_MAIN_INIT
  Init(0);
#endif
  LeaveHostLock();
  LeaveLoaderLock();
  atomic { hostRunning = hostRunning & ~BIT; alive = alive & ~BIT }
}
#endif

init {
  atomic {
#ifdef NO_START_UP_ROUTINE
    hostRunning = hostRunning & ~1; alive = alive & ~1;
#else
#ifdef NESTED_START
    run Host(MAIN, EARLIEST_CALL);
#else
    run Host(MAIN, START_UP);
#endif
#endif
#ifdef WINDOWS
    run CallerUnderHostLock(1);
    run DllLoad(2);
#else
    if :: EARLY_CALLERS >= 1 -> run Host(1, CALL) :: else fi;
    if :: EARLY_CALLERS >= 2 -> run Host(2, CALL) :: else fi;
#endif
#ifdef SIGNAL_FORK
    run SignalHandlerFork()
#endif
  }
}

ltl returns { <> (hostRunning == 0) }
