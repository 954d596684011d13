// Faults of the machine for whole runs, by LD_PRELOAD (a test sets one variable at a time):
//   KELDRON_FAULT_NO_THREADS=1   every pthread_create fails with EAGAIN, as under a task limit.
//   KELDRON_FAULT_AFTER_COMMAND=N   on process 0 of an MPI job (or a process alone), the first
//       allocation of 1024 bytes or more after the broadcast of a command N of the multigrid
//       solvers fails, as when process 0, which holds the whole model, runs out of memory
//       between a command and its collectives.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" void* __libc_malloc(std::size_t);

namespace {

std::atomic<bool> armed{false};  // the next large allocation fails

bool process_zero() {
  const char* rank = std::getenv("OMPI_COMM_WORLD_RANK");
  return rank == nullptr || std::strcmp(rank, "0") == 0;
}

}  // namespace

extern "C" {

int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  if (std::getenv("KELDRON_FAULT_NO_THREADS") != nullptr) return EAGAIN;
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return real(t, attr, start, arg);
}

// Open MPI's handles are pointers; only the buffer and the count are looked at.
int MPI_Bcast(void* buffer, int count, void* type, int root, void* comm) {
  using Bcast = int (*)(void*, int, void*, int, void*);
  static const auto real = reinterpret_cast<Bcast>(dlsym(RTLD_NEXT, "MPI_Bcast"));
  const int r = real(buffer, count, type, root, comm);
  static const char* command = std::getenv("KELDRON_FAULT_AFTER_COMMAND");
  static bool done = false;
  if (command != nullptr && !done && process_zero() && count >= 16 && count <= 128) {
    int first = 0;
    std::memcpy(&first, buffer, sizeof first);
    if (first == std::atoi(command)) armed = done = true;
  }
  return r;
}

void* malloc(std::size_t n) {
  if (n >= 1024 && armed.load(std::memory_order_relaxed) && armed.exchange(false)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(n);
}

}  // extern "C"
