#include <atomic>
#include <string>

#include "common/path.h"
#include "logging/file_system.h"
#include "logging/line_format.h"
#include "logging/logging.h"

namespace monitor::logging {
namespace {

// A line buffer that has grown past this (a huge message) is given back after its entry.
constexpr size_t kKeptBufferCapacity = 64 * 1024;

std::atomic<Logger*> process_logger{nullptr};
std::atomic<const LineHook*> line_hook{nullptr};

// Where entries go before the process-wide logger exists: standard output only.
Logger& ConsoleLogger() {
  // Never deleted, so an entry logged during static destruction still finds it.
  static Logger* const logger = new Logger(LoggerOptions{});
  return *logger;
}

}  // namespace

Logger::Logger(LoggerOptions options)
    : clock_(*options.clock),
      zone_(options.zone),
      stdout_fd_(options.stdout_fd),
      stderr_fd_(options.stderr_fd),
      file_(options.file.has_value()
                ? std::make_unique<RotatingFile>(std::move(*options.file), *options.clock,
                                                 options.max_file_size)
                : nullptr) {}

void Logger::Log(Level level, const std::source_location& where, std::string_view message) {
#ifdef _WIN32
  // A line of its own per call on Windows: a thread-local object with a destructor can deadlock
  // a std::thread's exit there (mingw-w64's threads library against a thread that gRPC made with
  // CreateThread ending at the same moment), which hung the server's stop. One allocation a line.
  std::string line;
#else
  thread_local std::string line;
  line.clear();
#endif
  const absl::Time now = clock_.Now();
  AppendLine(line, now, zone_, level, where, message);

  const absl::Status file_status = file_ != nullptr ? file_->Write(line) : absl::OkStatus();
  absl::Status stdout_status;
  {
    absl::MutexLock lock(&stdout_mu_);
    stdout_status = WriteToStream(stdout_fd_, line, "standard output");
  }
  if (!file_status.ok() || !stdout_status.ok()) {
    ReportWriteFailure(now, file_status, stdout_status);
  }
#ifndef _WIN32
  if (line.capacity() > kKeptBufferCapacity) std::string().swap(line);
#endif
}

void Logger::WaitForCleanup() {
  if (file_ != nullptr) file_->WaitForCleanup();
}

void Logger::ReportWriteFailure(absl::Time time, const absl::Status& file_status,
                                const absl::Status& stdout_status) {
  std::string diagnostic;
  AppendTime(diagnostic, time, zone_);
  diagnostic.append(" write error: ");
  if (!file_status.ok()) {
    diagnostic.append(file_status.message().data(), file_status.message().size());
    if (!stdout_status.ok()) diagnostic.append("; ");
  }
  if (!stdout_status.ok()) {
    diagnostic.append(stdout_status.message().data(), stdout_status.message().size());
  }
  diagnostic.push_back('\n');
  absl::MutexLock lock(&stderr_mu_);
  // Standard error is unbuffered here; a diagnostic that cannot be written is lost.
  WriteToStream(stderr_fd_, diagnostic, "standard error").IgnoreError();
}

void CreateProcessLogger(const std::string& base_directory) {
  LoggerOptions options;
  options.file = LogFileSet{.directory = JoinPath(base_directory, "logs")};
  Logger* expected = nullptr;
  auto logger = std::make_unique<Logger>(std::move(options));
  // Only the call that finds null installs its logger. In a later call the exchange fails and the
  // unique_ptr deletes the spare one.
  if (process_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    logger.release();  // Lives until the process ends.
  }
}

void SetLineHook(const LineHook* hook) { line_hook.store(hook, std::memory_order_release); }

void Log(Level level, const std::source_location& where, std::string_view message) {
  if (const LineHook* hook = line_hook.load(std::memory_order_acquire)) (*hook)(level);
  Logger* logger = process_logger.load(std::memory_order_acquire);
  (logger != nullptr ? *logger : ConsoleLogger()).Log(level, where, message);
}

}  // namespace monitor::logging
