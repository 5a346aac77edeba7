#include "adapters/mcp/serve_loop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <system_error>

#include "adapters/mcp/json_text.h"
#include "adapters/mcp/jsonrpc.h"
#include "adapters/mcp/request_handler.h"
#include "core/rpc/call_rpc.h"
#include "platform/async_semaphore.h"
#include "platform/runtime.h"
#include "platform/shutdown_signal.h"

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

// The answers in flight by request id, so that the host's cancellation
// finds its call. At most kRequestsInFlight entries: one per running answer.
class AnswersInFlight {
 public:
  // The answer to `id`, whose mesh call takes `cancel_key` (0: none); its
  // serial, which finish() names it by.
  uint64_t start(const std::string& id, uint64_t cancel_key) {
    std::lock_guard lock(mu_);
    const uint64_t serial = ++serials_;
    // A host that reuses a running request's id can cancel only the later.
    entries_.insert_or_assign(id, Entry{serial, cancel_key, false});
    return serial;
  }
  // Marks the answer cancelled: its cancel key, or nothing when no answer
  // to `id` runs (finished, never made, or cancelled already).
  std::optional<uint64_t> cancel(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.cancelled) return std::nullopt;
    it->second.cancelled = true;
    return it->second.cancel_key;
  }
  // The answer is done: whether the host cancelled it.
  bool finish(const std::string& id, uint64_t serial) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.serial != serial) return false;
    const bool cancelled = it->second.cancelled;
    entries_.erase(it);
    return cancelled;
  }

 private:
  struct Entry {
    uint64_t serial = 0;
    uint64_t cancel_key = 0;
    bool cancelled = false;
  };
  std::mutex mu_;
  uint64_t serials_ = 0;
  std::map<std::string, Entry> entries_;
};

// The text a request id is known by in AnswersInFlight.
std::string id_text(const RequestId& id) {
  auto text = to_json_text(id.to_json());
  return text.ok() ? std::move(text).value() : std::string();
}

// Started (in AnswersInFlight) by the loop, before it reads the next line.
struct StartedAnswer {
  std::string id;
  uint64_t serial = 0;
  uint64_t cancel_key = 0;
};

StartedAnswer start_answer(AnswersInFlight& answers, const LineAction& action) {
  StartedAnswer a;
  a.id = id_text(*action.id);
  // Tool calls reach a provider, which is told when the host cancels.
  a.cancel_key = action.kind == LineAction::Kind::CallTool ? next_call_id() : 0;
  a.serial = answers.start(a.id, a.cancel_key);
  return a;
}

// One answer in flight; its permit is its place among kRequestsInFlight.
// A request the host cancelled gets no answer.
asio::awaitable<void> answer_in_flight(std::shared_ptr<Shim> shim, std::shared_ptr<ReplyWriter> writer,
                                       std::shared_ptr<AnswersInFlight> answers, StartedAnswer started,
                                       LineAction action, SemaphorePermit permit) {
  const std::string& id = started.id;
  const uint64_t serial = started.serial;
  auto answering = shim->answer(std::move(action), started.cancel_key);
  std::optional<std::string> reply = co_await std::move(answering);
  const bool cancelled = answers->finish(id, serial);
  if (reply && !cancelled) (void)writer->write(*reply);  // a failure is the loop's to report
  (void)permit;
}

// Looks at the approved pins once a period and tells the host when they
// changed, beside the loop rather than racing each of its reads. A failed
// write ends the loop's reading; the loop ending ends the ticks.
asio::awaitable<void> tick_pins(std::shared_ptr<Shim> shim, std::shared_ptr<ReplyWriter> writer, Clock& clock,
                                Duration period, std::vector<std::string> last_pinned, Instant next_tick,
                                std::shared_ptr<ShutdownSignal> ending, std::function<void()> end_reading) {
  for (;;) {
    auto sleeping = clock.sleep_until(next_tick);
    auto slept = co_await ending->until(std::move(sleeping));
    if (!slept.ok()) co_return;
    // Missed ticks come one after another, not skipped.
    next_tick = saturating_add(next_tick, period);
    std::vector<std::string> pinned = shim->approved_pin_ids();
    if (pinned == last_pinned) continue;
    last_pinned = std::move(pinned);
    if (!writer->write(tools_changed_line()).ok()) {
      end_reading();
      co_return;
    }
  }
}

// Ends the ticks however the loop ends, a cancellation included.
struct EndTicks {
  std::shared_ptr<ShutdownSignal> ending;
  ~EndTicks() { ending->set(); }
};

}  // namespace

struct HostInput::State : std::enable_shared_from_this<State> {
  int fd;
  size_t max_line;
  bool started = false;
  // Set by interrupt(); `mu` guards the start against an interrupt from
  // another thread.
  std::atomic<bool> interrupted{false};
  std::mutex mu;
  // Watched: our own descriptor of the input, read on the runtime.
  std::optional<asio::posix::stream_descriptor> watch;
  std::optional<LineReader> reader;
  int flags = -1;  // the input's status flags before the reactor read it
  // Otherwise: the reading thread's queue.
  std::optional<BoundedReceiver<ReadOutcome>> queued;

  ~State() {
    // The reactor leaves the shared open file non-blocking; whoever reads
    // the input after us expects it as we found it.
    watch.reset();
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags);
  }

  void interrupt() {
    interrupted.store(true, std::memory_order_release);
    std::lock_guard lock(mu);
    if (watch) {
      // On the reading side's executor: a read pending there ends; one not
      // started yet sees the flag first.
      asio::post(watch->get_executor(), [self = shared_from_this()] { self->watch->cancel(); });
    } else if (queued) {
      queued->close();
    }
  }

  void start(const asio::any_io_executor& ex) {
    std::lock_guard lock(mu);
    started = true;
    struct stat st {};
    // Only these are sure to be watchable. The reactor makes the input
    // non-blocking while it reads it; the destructor puts the flags back.
    const bool stream = ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    if (stream) {
      const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (own >= 0) {
        asio::posix::stream_descriptor d(ex);
        asio::error_code ec;
        d.assign(own, ec);
        if (!ec) {
          flags = ::fcntl(fd, F_GETFL);
          watch.emplace(std::move(d));
          reader.emplace(own, max_line);
          return;
        }
        ::close(own);
      }
    }
    auto [tx, rx] = bounded_channel<ReadOutcome>(kQueuedLines);
    queued.emplace(std::move(rx));
    // Detached: a read blocked on a quiet host cannot be woken; the thread
    // owns only its reader and its end of the queue.
    std::thread(read_lines, fd, max_line, std::move(tx)).detach();
  }
};

HostInput::HostInput(int fd, size_t max_line) : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->max_line = max_line;
}

HostInput::~HostInput() {
  if (state_->queued) state_->queued->close();
}

bool HostInput::watched() const { return state_->watch.has_value(); }

std::function<void()> HostInput::interrupter() const {
  return [weak = std::weak_ptr<State>(state_)] {
    if (std::shared_ptr<State> s = weak.lock()) s->interrupt();
  };
}

asio::awaitable<ReadOutcome> HostInput::next() {
  State& in = *state_;
  if (in.interrupted.load(std::memory_order_acquire)) co_return std::optional<InputLine>();
  if (!in.started) {
    auto ex = co_await asio::this_coro::executor;
    in.start(ex);
  }
  if (in.queued) {
    std::optional<ReadOutcome> got = co_await in.queued->recv();
    // The reader went away: the end of input.
    if (!got) co_return std::optional<InputLine>();
    co_return std::move(*got);
  }
  for (;;) {
    if (auto got = in.reader->take_buffered()) co_return std::move(*got);
    // A read, not a wait for readiness: the reactor reads at once what has
    // come already, which a readiness wait could miss.
    std::span<char> space = in.reader->read_space();
    asio::error_code ec;
    auto reading = in.watch->async_read_some(asio::buffer(space.data(), space.size()),
                                             asio::redirect_error(asio::use_awaitable, ec));
    const size_t n = co_await std::move(reading);
    if (ec == asio::error::operation_aborted) {
      if (in.interrupted.load(std::memory_order_acquire)) co_return std::optional<InputLine>();
      throw std::system_error(ec);  // cancelled, as any wait here
    }
    if (ec && ec != asio::error::eof) co_return err(StreamError{ec.message()});
    in.reader->commit(ec ? 0 : n);
  }
}

std::string tools_changed_line() {
  OutgoingMessage m;
  m.method = "notifications/tools/list_changed";
  auto text = m.to_json();
  return text.ok() ? std::move(text).value() : std::string(kSerializationFallbackLine);
}

asio::awaitable<Status<StreamError>> run_serve_loop(std::shared_ptr<Shim> shim, HostInput& input,
                                                    Clock& clock, ServeLoopOptions options) {
  auto writer = std::make_shared<ReplyWriter>(options.out_fd);
  auto answers = std::make_shared<AnswersInFlight>();
  AsyncSemaphore places(kRequestsInFlight);
  auto ending = std::make_shared<ShutdownSignal>();
  EndTicks end_ticks{ending};
  // The pins as serving starts, read here so that a change from now on is
  // told however late the ticks start.
  std::vector<std::string> pinned = shim->approved_pin_ids();
  JoinHandle<void> ticks = spawn(tick_pins(shim, writer, clock, options.refresh_period, std::move(pinned),
                                           clock.now(), ending, input.interrupter()));
  Status<StreamError> ended;
  for (;;) {
    if (std::optional<std::string> note = shim->take_distrust_note()) {
      std::fprintf(stderr, "zev-edev: %s\n", note->c_str());
    }
    if (std::optional<StreamError> failed = writer->failure()) {
      ended = err(std::move(*failed));
      break;
    }
    auto reading = input.next();
    ReadOutcome got = co_await std::move(reading);
    if (!got.ok()) {
      ended = err(got.error());
      break;
    }
    std::optional<InputLine>& line = got.value();
    if (!line) {
      // The end of input, or the ticks' failed write ended the reading.
      if (std::optional<StreamError> failed = writer->failure()) ended = err(std::move(*failed));
      break;
    }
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
      StartedAnswer started = start_answer(*answers, action);
      spawn(answer_in_flight(shim, writer, answers, std::move(started), std::move(action), std::move(permit)));
      continue;
    }
    if (action.kind == LineAction::Kind::Cancel) {
      std::optional<uint64_t> key = answers->cancel(id_text(*action.id));
      if (key && *key != 0) shim->cancel(*key);
      continue;
    }
    if (action.kind == LineAction::Kind::Reply) {
      if (Status<StreamError> written = writer->write(action.reply); !written.ok()) {
        ended = std::move(written);
        break;
      }
    }
  }
  ending->set();
  auto ticks_ended = ticks.join();
  (void)co_await std::move(ticks_ended);
  if (!ended.ok()) co_return ended;
  // At the end of input every answer still running is written (or fails)
  // before serving ends.
  auto draining = places.acquire(kRequestsInFlight);
  SemaphorePermit all = co_await std::move(draining);
  if (std::optional<StreamError> failed = writer->failure()) co_return err(std::move(*failed));
  co_return ended;
}

}  // namespace zev::mcp
