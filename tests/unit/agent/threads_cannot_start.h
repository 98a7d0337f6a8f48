// Thread creation that really fails, for tests of what a failed start does.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <system_error>
#include <thread>

namespace mb {

// While alive, new threads ask for a stack larger than the address space, so
// every thread start fails as it does when the system has none to give.
struct ThreadsCannotStart {
  pthread_attr_t saved;
  ThreadsCannotStart() {
    pthread_getattr_default_np(&saved);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 50);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~ThreadsCannotStart() {
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&saved);
  }
  ThreadsCannotStart(ThreadsCannotStart const&) = delete;
  ThreadsCannotStart& operator=(ThreadsCannotStart const&) = delete;
};

// Whether a thread can start now: a fixture that lets threads start shows nothing.
inline bool thread_starts() {
  try {
    std::thread([] {}).join();
    return true;
  } catch (std::system_error const&) {
    return false;
  }
}

}  // namespace mb
