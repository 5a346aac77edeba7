// The common result printer: one record per command on standard output in
// the chosen format, and the event-line printer of streaming commands.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "cli/output/out_value.h"
#include "cli/output/output_format.h"
#include "platform/result.h"

namespace zev {

// Where printed bytes go. A failed write carries the operating system's text.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual Status<std::string> write_all(std::string_view bytes) = 0;
};

// Standard output; every record or event is written under stdout_lock().
OutputSink& stdout_sink();
// A sink over any open descriptor (not owned).
std::unique_ptr<OutputSink> make_fd_sink(int fd);
std::mutex& stdout_lock();

// Renderings; a failure is a serialization error text.
Result<std::string, std::string> render_json(const OutValue& v, bool pretty);
Result<std::string, std::string> render_yaml(const OutValue& v);
// What print_result writes for `format` (absent: pretty JSON).
Result<std::string, std::string> render_result(const OutValue& record, std::optional<OutputFormat> format);
// What print_event_line writes for `format`.
Result<std::string, std::string> render_event(const OutValue& event, OutputFormat format);

// Prints one record; a failure is "{failure}: {error}" with exit code 1.
Status<CliError> print_result(const OutValue& record, std::optional<OutputFormat> format,
                              std::string_view failure = "write output",
                              OutputSink& sink = stdout_sink());

// Prints one event; the caller wraps a failure in its own message.
Status<std::string> print_event_line(const OutValue& event, OutputFormat format,
                                     OutputSink& sink = stdout_sink());

}  // namespace zev
