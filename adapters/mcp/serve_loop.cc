#include "adapters/mcp/serve_loop.h"

#include <cstdio>
#include <mutex>

#include "adapters/mcp/jsonrpc.h"
#include "adapters/mcp/request_handler.h"
#include "platform/async_semaphore.h"
#include "platform/race.h"
#include "platform/runtime.h"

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

// Replies from the loop and from the answers in flight, one whole line at a
// time; the first failure sticks, and the loop ends with it.
class ReplyWriter {
 public:
  explicit ReplyWriter(int fd) : fd_(fd) {}
  Status<StreamError> write(std::string_view line) {
    std::lock_guard lock(mu_);
    if (failed_) return err(*failed_);
    Status<StreamError> written = write_line(fd_, line);
    if (!written.ok()) failed_ = written.error();
    return written;
  }
  std::optional<StreamError> failure() const {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  int fd_;
  mutable std::mutex mu_;
  std::optional<StreamError> failed_;
};

// One answer in flight; its permit is its place among kRequestsInFlight.
asio::awaitable<void> answer_in_flight(std::shared_ptr<Shim> shim, std::shared_ptr<ReplyWriter> writer,
                                       LineAction action, SemaphorePermit permit) {
  auto answering = shim->answer(std::move(action));
  std::optional<std::string> reply = co_await std::move(answering);
  if (reply) (void)writer->write(*reply);  // a failure is the loop's to report
  (void)permit;
}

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

asio::awaitable<Status<StreamError>> run_serve_loop(std::shared_ptr<Shim> shim, BoundedReceiver<ReadOutcome>& input,
                                                    Clock& clock, ServeLoopOptions options) {
  auto writer = std::make_shared<ReplyWriter>(options.out_fd);
  AsyncSemaphore places(kRequestsInFlight);
  std::vector<std::string> last_pinned = shim->approved_pin_ids();
  Instant next_tick = clock.now();
  Status<StreamError> ended;
  for (;;) {
    if (std::optional<std::string> note = shim->take_distrust_note()) {
      std::fprintf(stderr, "zev-edev: %s\n", note->c_str());
    }
    if (std::optional<StreamError> failed = writer->failure()) {
      ended = err(std::move(*failed));
      break;
    }
    auto recv = input.recv();
    auto timer = clock.sleep_until(next_tick);
    auto raced = detail::race(std::move(recv), std::move(timer), TickDue{});
    Result<std::optional<ReadOutcome>, TickDue> woke = co_await std::move(raced);
    if (!woke.ok()) {
      // Missed ticks come one after another, not skipped.
      next_tick = saturating_add(next_tick, options.refresh_period);
      std::vector<std::string> pinned = shim->approved_pin_ids();
      if (pinned == last_pinned) continue;
      last_pinned = std::move(pinned);
      if (Status<StreamError> written = writer->write(tools_changed_line()); !written.ok()) {
        ended = std::move(written);
        break;
      }
      continue;
    }
    std::optional<ReadOutcome>& got = woke.value();
    if (!got) break;  // the reader went away: end of input
    if (!got->ok()) {
      ended = err(got->error());
      break;
    }
    std::optional<InputLine>& line = got->value();
    if (!line) break;
    if (is_blank_line(line->text) && !line->too_long) continue;
    if (line->too_long) {
      if (Status<StreamError> written = writer->write(line_too_long_reply(options.max_line)); !written.ok()) {
        ended = std::move(written);
        break;
      }
      continue;
    }
    LineAction action = shim->plan(line->text);
    if (Shim::needs_mesh(action)) {
      auto taking = places.acquire();
      SemaphorePermit permit = co_await std::move(taking);
      spawn(answer_in_flight(shim, writer, std::move(action), std::move(permit)));
      continue;
    }
    if (action.kind == LineAction::Kind::Reply) {
      if (Status<StreamError> written = writer->write(action.reply); !written.ok()) {
        ended = std::move(written);
        break;
      }
    }
  }
  if (!ended.ok()) co_return ended;
  // At the end of input every answer still running is written (or fails)
  // before serving ends.
  auto draining = places.acquire(kRequestsInFlight);
  SemaphorePermit all = co_await std::move(draining);
  if (std::optional<StreamError> failed = writer->failure()) co_return err(std::move(*failed));
  co_return ended;
}

}  // namespace zev::mcp
