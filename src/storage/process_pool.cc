/*
 * Holds one heap-allocated pool and one executor in atomics that call_once fills a single time per
 * process; until both are published, the two accessors print a message and abort.
 */
#include "storage/process_pool.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "absl/base/call_once.h"

namespace monitor::storage {
namespace {

absl::once_flag created;
std::atomic<Pool*> process_pool{nullptr};
std::atomic<WriterExecutor*> process_writers{nullptr};

void RequireCreated() {
  if (process_writers.load(std::memory_order_acquire) == nullptr) {
    std::fputs("storage: the process-wide pool is used before CreateProcessPool\n", stderr);
    std::abort();
  }
}

}  // namespace

Pool& CreateProcessPool(std::string uri) {
  absl::call_once(created, [&uri] {
    Pool* pool = new Pool(std::move(uri));
    process_pool.store(pool, std::memory_order_release);
    // Stored last because RequireCreated tests this pointer alone: once it is non-null, the pool
    // stored before it is visible too.
    process_writers.store(new WriterExecutor(*pool), std::memory_order_release);
  });
  return *process_pool.load(std::memory_order_acquire);
}

Pool& ProcessPool() {
  RequireCreated();
  return *process_pool.load(std::memory_order_acquire);
}

WriterExecutor& ProcessWriters() {
  RequireCreated();
  return *process_writers.load(std::memory_order_acquire);
}

}  // namespace monitor::storage
