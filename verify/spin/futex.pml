/* SPDX-License-Identifier: MIT */
/* The core's word lock and futex event (export/core/word_lock.h and futex_event.h), as the
   Linux layer sleeps on them, as Promela, for lifecycle.pml.

   Each lock and each event is a futex word; the kernel keeps, for each word, the threads asleep
   on it. SleepWhile and the wakes stand for the two futex calls: FUTEX_WAIT compares the word
   and puts the thread to sleep in one step, so a wake that comes after the comparison finds it
   asleep; FUTEX_WAKE wakes one sleeper, any of them, or all. The kernel may also wake a sleeper
   for no reason (a signal): SleepWhile may return without sleeping, and since the thread may
   then wait any number of steps of the others before it looks at the word again, that is a
   spurious wake-up at any moment. It is a choice of the sleeper, not a step that fairness
   forces, so the liveness check never counts on one.

   Each step below is one atomic operation of the lock or the event, named in its comment. A
   thread's own plain data (the lock's depth, read and written by its holder only) goes with
   the step next to it. The includer declares alive, the mask of the threads that the process
   has, and in every thread the locals me (the thread's number) and st.

   An event's word reads 0 until it is created, as in a child of fork whose page was wiped
   under a waiter: Wait returns on it, since nobody is left there to set it. A waiter marks the
   word before it sleeps (kUnsetWithSleeper), and Set wakes only when it finds the mark, so an
   event that nobody waits on is set without a system call.

   The mutants that the runner applies, each with -D:
     MUTANT_WOKEN_TAKES_ONE        a woken waiter takes the word as 1 (taken, nobody waiting),
                                   not 2
     MUTANT_RELEASE_NO_WAKE        a release that finds a sleeper never wakes it
     MUTANT_SET_WAKES_ONE          the event's Set wakes one waiter where all may be asleep
     MUTANT_SET_AFTER_WAKE         the event's word is set after the wake instead of before
     MUTANT_SET_LOAD_THEN_STORE    the event's Set reads the word for the mark, then sets it, in
                                   two steps instead of one exchange
     MUTANT_WAIT_SLEEPS_UNMARKED   Wait sleeps on the unset word without marking it
     MUTANT_WAIT_IGNORES_FORGOTTEN Wait goes on until the event is set, even on a word that
                                   reads 0 */

#define MAXT 6                  /* threads the model can name: bits of a byte mask */
#define BIT (1 << me)
#define SELF (me + 1)           /* a lock's owner: thread + 1, so that 0 is nobody */

/* The futex words: the locks first, then the events. */
#define PRINT_LOCK 0            /* here.runtime.printLock */
#define DONE_LOCK 1             /* here.doneLock */
#define LAST_STEP_GUARD 2       /* here.lastStepGuard, a WordLock (the POSIX fork guard) */
#define NLOCKS 3
#define RUNTIME_READY_EVENT 3   /* here.runtimeReadyEvent */
#define GATE_EVENT 4            /* here.gateEvent */
#define NWORDS 5

/* A word that no lock or event holds: what lifecycle.pml puts in the child of a fork for the
   objects that the child must create afresh before it uses them, since a thread that it does
   not have may have been in the middle of them. Every use checks for it. */
#define COPIED 4

/* futex_event.h's EventWord */
#define kForgotten 0
#define kUnset 1
#define kSet 2
#define kUnsetWithSleeper 3

byte word[NWORDS];   /* WordLock::word: 0 free, 1 taken, 2 taken and maybe a sleeper;
                        FutexEvent::word: kForgotten, kUnset once created, kUnsetWithSleeper
                        once a waiter may sleep on it, then kSet for good */
byte owner[NLOCKS];  /* WordLock::owner, as SELF of its holder; 0 when free */
byte depth[NLOCKS];  /* WordLock::depth */
byte asleep[MAXT];   /* the kernel's: the word + 1 that the thread sleeps on, 0 when awake */

/* The kernel's wake of the one thread t, if it sleeps on word w. */
#define WAKE_IF_ASLEEP_ON(t, w) if :: asleep[t] == (w) + 1 -> asleep[t] = 0 :: else fi

/* SleepWhile: FUTEX_WAIT, which sleeps only if the word still holds expected, or returns at
   once, as on a signal. The second statement is the sleep itself, which a wake ends. */
inline SleepWhile(w, expected) {
  atomic { if :: word[w] == expected -> asleep[me] = w + 1 :: true fi };
  asleep[me] == 0
}

/* Wake(word, 1): FUTEX_WAKE of one sleeper, whichever the kernel picks. */
inline WakeOne(w) {
  atomic {
    if
    :: asleep[0] == w + 1 -> asleep[0] = 0
    :: asleep[1] == w + 1 -> asleep[1] = 0
    :: asleep[2] == w + 1 -> asleep[2] = 0
    :: asleep[3] == w + 1 -> asleep[3] = 0
    :: asleep[4] == w + 1 -> asleep[4] = 0
    :: asleep[5] == w + 1 -> asleep[5] = 0
    :: else
    fi
  }
}

/* Wake(word, INT_MAX): FUTEX_WAKE of every sleeper. */
inline WakeAll(w) {
  d_step {
    WAKE_IF_ASLEEP_ON(0, w); WAKE_IF_ASLEEP_ON(1, w); WAKE_IF_ASLEEP_ON(2, w);
    WAKE_IF_ASLEEP_ON(3, w); WAKE_IF_ASLEEP_ON(4, w); WAKE_IF_ASLEEP_ON(5, w)
  }
}

/* Whether a thread that the process still has sleeps on word w. */
#define SLEEPS_ON(t, w) (asleep[t] == (w) + 1 && (alive & (1 << (t))))
#define ANYONE_SLEEPS_ON(w) (SLEEPS_ON(0, w) || SLEEPS_ON(1, w) || SLEEPS_ON(2, w) || \
                             SLEEPS_ON(3, w) || SLEEPS_ON(4, w) || SLEEPS_ON(5, w))

/* Create(Lock&): Emplace<WordLock>, a free lock. A thread of this process that held it or
   slept on it would be cut off from it. */
inline CreateLock(L) {
  d_step {
    assert(owner[L] == 0 || !(alive & (1 << (owner[L] - 1))));
    assert(!ANYONE_SLEEPS_ON(L));
    word[L] = 0; owner[L] = 0; depth[L] = 0
  }
}

/* Acquire(Lock&). st: the word as this thread last saw it, or 3 when it held the lock already. */
inline Acquire(L) {
  /* owner.load() == self: the holder takes it again */
  atomic {
    assert(word[L] != COPIED);
    if :: owner[L] == SELF -> depth[L]++; st = 3 :: else -> st = 0 fi
  };
  if
  :: st == 3
  :: else ->
     /* word.compare_exchange_strong(0, 1) */
     atomic { st = word[L]; if :: st == 0 -> word[L] = 1 :: else fi };
     if
     :: st != 0 ->
        /* if (state != 2) state = word.exchange(2) */
        if :: st != 2 -> atomic { st = word[L]; word[L] = 2 } :: else fi;
        do
        :: st == 0 -> break
        :: else ->
           SleepWhile(L, 2);
#ifdef MUTANT_WOKEN_TAKES_ONE
           atomic { st = word[L]; word[L] = 1 }
#else
           /* state = word.exchange(2): woken, it cannot know whether another still sleeps */
           atomic { st = word[L]; word[L] = 2 }
#endif
        od
     :: else
     fi;
     /* owner.store(self); depth = 1 */
     atomic { owner[L] = SELF; depth[L] = 1 }
  fi
}

/* Release(Lock&). A holder whose lock a child of fork wiped under it (a signal handler's fork)
   finds depth 0: --depth wraps to a number that is not 0, and the lock, free already, is left as
   it is; the next Acquire sets depth again. */
inline Release(L) {
  /* --depth; when it reaches 0, owner.store(nobody) */
  atomic {
    assert(word[L] != COPIED);
    if
    :: depth[L] == 0 -> assert(owner[L] == 0); st = 1
    :: else -> assert(owner[L] == SELF); depth[L]--; st = depth[L]; if :: st == 0 -> owner[L] = 0 :: else fi
    fi
  };
  if
  :: st == 0 ->
     /* word.exchange(0) == 2: a thread may sleep on it */
     atomic { st = word[L]; word[L] = 0 };
     if
#ifdef MUTANT_RELEASE_NO_WAKE
     :: st == 2 -> skip
#else
     :: st == 2 -> WakeOne(L)
#endif
     :: else
     fi
  :: else
  fi
}

/* Create(Event&): Emplace<FutexEvent>, unset. */
inline CreateEvent(E) {
  d_step { assert(!ANYONE_SLEEPS_ON(E)); word[E] = kUnset }
}

/* Set(Event&): wakes every waiter if the word it replaces with kSet bears a waiter's mark. */
inline Set(E) {
  assert(word[E] != COPIED);
#ifdef MUTANT_SET_AFTER_WAKE
  WakeAll(E);
  word[E] = kSet
#else
#ifdef MUTANT_SET_LOAD_THEN_STORE
  st = word[E];
  word[E] = kSet;
#else
  atomic { st = word[E]; word[E] = kSet };  /* word.exchange(kSet) */
#endif
  if
#ifdef MUTANT_SET_WAKES_ONE
  :: st == kUnsetWithSleeper -> WakeOne(E)
#else
  :: st == kUnsetWithSleeper -> WakeAll(E)
#endif
  :: else
  fi
#endif
}

/* Wait(Event&): while the word reads unset, marks it and sleeps. st: the word as the waiter last
   saw it. A compare-and-swap that finds the word changed goes round again with what it read. */
inline Wait(E) {
  assert(word[E] != COPIED);
  st = word[E];  /* word.load() */
  do
#ifdef MUTANT_WAIT_IGNORES_FORGOTTEN
  :: st == kSet -> break
#else
  :: st != kUnset && st != kUnsetWithSleeper -> break
#endif
#ifdef MUTANT_WAIT_SLEEPS_UNMARKED
  :: st == kUnset -> SleepWhile(E, kUnset); st = word[E]
#else
  :: st == kUnset ->
     /* word.compare_exchange_strong(kUnset, kUnsetWithSleeper), then on to the sleep */
     atomic { if :: word[E] == kUnset -> word[E] = kUnsetWithSleeper :: else fi; st = word[E] }
#endif
  :: else ->
     SleepWhile(E, kUnsetWithSleeper);
     st = word[E]  /* word.load() */
  od
}
