#pragma once

namespace monitor::rpc {

// Keeps the work of gRPC's transports on the threads that polled for it.
//
// A transport's work (reading and parsing its frames, starting its calls, writing their answers)
// runs under a lock of the transport's own. When a thread that holds it finds that another thread
// queued work meanwhile and that its own completion queue has something to return, gRPC hands
// the rest to its executor's threads. A server's calls are answered from threads other than the
// one reading (the spool answers a whole group at once), so under load much of the reading went
// that way: each hand-off woke an executor thread, and the work started cold there (what it cost:
// docs/performance.md). With the executor's threads off, gRPC runs that work on the thread that
// queued it, as it does in a process that is about to fork and as its own fuzzers run its server;
// its resolver's executor, the one that may block, is left as it is (a server resolves no names).
//
// Call before the first server of the process takes a connection: the switch is not safe while
// other threads hand work to the executor. A no-op where the gRPC this was built with lacks the
// switch, and when the threads are off already. Returns whether they are off.
//
// On Windows the executor keeps its threads (gRPC's default), by choice: the server there is
// built without the switch. Its transports run on completion-port threads rather than on the
// POSIX pollers whose hand-offs were measured, and nothing has been measured on
// Windows that would justify turning off a path gRPC's own Windows builds always take.
bool KeepTransportWorkOnPollers();

// Whether gRPC's executor threads are off, so that the work stays where it was queued.
bool TransportWorkStaysOnPollers();

}  // namespace monitor::rpc
