#include "adapters/mcp/serve_loop.h"

#include <cstdio>

#include "adapters/mcp/jsonrpc.h"
#include "adapters/mcp/request_handler.h"
#include "platform/race.h"

namespace zev::mcp {
namespace {

constexpr size_t kQueuedLines = 16;

// Reads until the end, an error, or a closed queue. A full queue waits a
// little: the loop is busy with a request, and nothing is read meanwhile.
void read_lines(int fd, size_t max_line, BoundedSender<ReadOutcome> tx) {
  LineReader reader(fd, max_line);
  for (;;) {
    ReadOutcome next = reader.next();
    const bool last = !next.ok() || !next.value().has_value();
    for (;;) {
      auto sent = tx.try_send(std::move(next));
      if (sent.ok()) break;
      if (sent.error().kind == TrySendErrorKind::Closed) return;
      next = std::move(sent.error().value);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (last) return;
  }
}

struct TickDue {};

}  // namespace

HostInput::HostInput(int fd, size_t max_line) {
  auto [tx, rx] = bounded_channel<ReadOutcome>(kQueuedLines);
  rx_ = std::move(rx);
  // Detached: a read blocked on a quiet host cannot be woken; the thread
  // owns only its reader and its end of the queue.
  std::thread(read_lines, fd, max_line, std::move(tx)).detach();
}

HostInput::~HostInput() { rx_.close(); }

std::string tools_changed_line() {
  OutgoingMessage m;
  m.method = "notifications/tools/list_changed";
  auto text = m.to_json();
  return text.ok() ? std::move(text).value() : std::string(kSerializationFallbackLine);
}

asio::awaitable<Status<StreamError>> run_serve_loop(Shim& shim, BoundedReceiver<ReadOutcome>& input, Clock& clock,
                                                    ServeLoopOptions options) {
  std::vector<std::string> last_pinned = shim.approved_pin_ids();
  Instant next_tick = clock.now();
  for (;;) {
    if (std::optional<std::string> note = shim.take_distrust_note()) {
      std::fprintf(stderr, "zev-edev: %s\n", note->c_str());
    }
    auto recv = input.recv();
    auto timer = clock.sleep_until(next_tick);
    auto raced = detail::race(std::move(recv), std::move(timer), TickDue{});
    Result<std::optional<ReadOutcome>, TickDue> woke = co_await std::move(raced);
    if (!woke.ok()) {
      // Missed ticks come one after another, not skipped.
      next_tick = saturating_add(next_tick, options.refresh_period);
      std::vector<std::string> pinned = shim.approved_pin_ids();
      if (pinned == last_pinned) continue;
      last_pinned = std::move(pinned);
      auto written = write_line(options.out_fd, tools_changed_line());
      if (!written.ok()) co_return written;
      continue;
    }
    std::optional<ReadOutcome>& got = woke.value();
    if (!got) co_return Status<StreamError>();  // the reader went away: end of input
    if (!got->ok()) co_return err(got->error());
    std::optional<InputLine>& line = got->value();
    if (!line) co_return Status<StreamError>();
    std::optional<std::string> reply;
    if (line->too_long) {
      reply = line_too_long_reply(options.max_line);
    } else if (!is_blank_line(line->text)) {
      auto handle = shim.handle_message(std::move(line->text));
      reply = co_await std::move(handle);
    }
    if (reply) {
      auto written = write_line(options.out_fd, *reply);
      if (!written.ok()) co_return written;
    }
  }
}

}  // namespace zev::mcp
