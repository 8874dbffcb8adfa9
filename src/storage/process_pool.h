#pragma once

#include <string>

#include "storage/pool.h"
#include "storage/writer_executor.h"

namespace monitor::storage {

// The process-wide database pool and the executor of the writer tasks that use it. The database
// stage of start-up creates them, sets the pool's limits and pings it:
//
//   Pool& pool = storage::CreateProcessPool(uri);   // connects to nothing
//   pool.SetMaxOpenConns(max_open);
//   pool.SetMaxIdleConns(max_idle);
//   pool.SetConnMaxLifetime(storage::Pool::kDefaultLifetime);
//   if (absl::Status pinged = pool.Ping(); !pinged.ok()) logging::Error(pinged);
//
// On stop, ProcessWriters().WaitIdle(grace) lets accepted reports finish; the end clean-up closes
// the pool with pool.Close(). Neither is ever destroyed: writer tasks may still run as the process
// ends.

// Creates the pool from `uri` and the executor over it; later calls return the same pool and
// ignore `uri`. Safe to call from any thread.
Pool& CreateProcessPool(std::string uri);

// The process-wide pool and executor. CreateProcessPool must have been called.
Pool& ProcessPool();
WriterExecutor& ProcessWriters();

}  // namespace monitor::storage
