/*
 * Carries JSON-RPC lines to and from a child process over its stdin and stdout. A request
 * registers a oneshot sender under its id, charges its bytes to the write queue, writes its line
 * while holding the writer mutex and then awaits the receiver. One reader on a blocking thread
 * parses the child's output and completes the matching waiter, signals a tool-list change, or
 * queues a refusal of a request the child made. When the reader stops it fails the remaining
 * waiters first and sets the exited flag last. Both sides share one Io block through shared_ptr,
 * so it outlives the StdioChild while a reader or writer still uses it.
 */
#include "adapters/mcp/wrap/stdio_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <limits>

#include "adapters/mcp/json_text.h"
#include "adapters/mcp/jsonrpc.h"
#include "adapters/mcp/line_io.h"
#include "adapters/mcp/record_fields.h"
#include "adapters/mcp/wrap/reply_id_scan.h"
#include "platform/file_ops.h"
#include "platform/race.h"

// g++ 12 pairs asio's coroutine frame allocation with the wrong delete once
// the frames are inlined; the frames use asio's own operator pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev::mcp {

namespace {

// The child's own error answer; read_reply turns it into a Protocol error with the same code and
// message.
struct RpcErrorReply {
  int64_t code = 0;
  std::string message;
};
// A line refused for one of the reading bounds: it may have been the answer.
struct RefusedLine {
  std::string reason;
};
using Reply = std::variant<JsonValue, RpcErrorReply, RefusedLine>;

}  // namespace

// pending_mu and pid_mu are never held together, so they need no order between them. The stdin
// descriptor closes only when the last holder lets go, so a write under way cannot land on a
// reused descriptor number.
struct StdioChild::Io {
  Io(Runtime& r, int fd, pid_t child, size_t max_queued) : rt(&r), stdin_fd(fd), pid(child), max_queued(max_queued) {}
  ~Io() {
    if (stdin_fd >= 0) ::close(stdin_fd);
  }

  // Not owned: the runtime has to outlive every holder of this block.
  Runtime* rt;
  int stdin_fd;
  AsyncMutex writer;  // one line at a time
  std::atomic<uint64_t> next_id{1};
  std::mutex pending_mu;  // held only to insert, take or drain
  // Whoever settles a request removes its entry first. Destroying a sender without sending tells
  // its receiver that the channel is closed.
  std::unordered_map<int64_t, OneshotSender<Reply>> pending;
  // Set in the same locked section that drains the map. A new request therefore either is in the
  // map when it is drained or sees this flag and fails; it cannot slip in between and wait
  // forever.
  bool output_ended = false;  // under pending_mu
  std::optional<std::string> end_reason;  // under pending_mu
  BroadcastSender<bool> tools_changed{kToolsChangedQueue};
  WatchCell<bool> exited{false};
  // The child's pid until its process is reaped: only then may the reader
  // signal it, as a reaped pid may name another process.
  std::mutex pid_mu;
  pid_t pid;
  const size_t max_queued;
  // Bytes of admitted lines, line feeds included, from admit_queued until their QueuedLine is
  // destroyed.
  std::atomic<size_t> queued{0};
  std::atomic<size_t> peak_queued{0};
  std::atomic<uint64_t> dropped{0};
};

namespace {

using Io = StdioChild::Io;

StdioError io_error(std::string text) { return {StdioError::Kind::Io, std::move(text), 0}; }
StdioError decode_error(std::string text) { return {StdioError::Kind::Decode, std::move(text), 0}; }

// JsonValue keeps negative and non-negative integers as different kinds: -32601 becomes Negative,
// 5 becomes Unsigned.
JsonValue negative_or_unsigned(int64_t n) {
  if (n >= 0) return json_uint(static_cast<uint64_t>(n));
  JsonValue v;
  v.kind = JsonValue::Kind::Negative;
  v.negative_value = n;
  return v;
}

// Only end_flooding_child stores a reason; in other cases the general text is given.
std::string closed_reason(Io& io) {
  std::lock_guard lock(io.pending_mu);
  return io.end_reason.value_or(std::string(kClosedBeforeResponse));
}

// Takes `bytes` into the queue of lines for the child unless that would
// pass its bound while something already waits.
bool admit_queued(Io& io, size_t bytes) {
  size_t now = io.queued.load(std::memory_order_relaxed);
  do {
    // With a limit of 100, an empty queue takes even a 150-byte line, 60 waiting bytes admit 40
    // more, and 60 plus 50 is refused. The second comparison catches a sum that wraps around
    // size_t.
    if (now != 0 && (now + bytes > io.max_queued || now + bytes < now)) return false;
  } while (!io.queued.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  // A failed exchange reloads `peak`, so the loop ends as soon as this thread or another has
  // stored a value at least as high.
  size_t peak = io.peak_queued.load(std::memory_order_relaxed);
  while (peak < now + bytes && !io.peak_queued.compare_exchange_weak(peak, now + bytes, std::memory_order_relaxed)) {
  }
  return true;
}

// Gives its bytes back to the queue when the line is written or fails.
struct QueuedLine {
  std::shared_ptr<Io> io;
  size_t bytes = 0;
  // Adds nothing to the counter itself: admit_queued must already have accepted the same count, or
  // the subtraction in the destructor would wrap the unsigned total.
  QueuedLine(std::shared_ptr<Io> i, size_t n) : io(std::move(i)), bytes(n) {}
  // The source is left with zero bytes, so a line handed from coroutine to coroutine is given back
  // once.
  QueuedLine(QueuedLine&& o) noexcept : io(std::move(o.io)), bytes(std::exchange(o.bytes, 0)) {}
  QueuedLine(const QueuedLine&) = delete;
  QueuedLine& operator=(const QueuedLine&) = delete;
  QueuedLine& operator=(QueuedLine&&) = delete;
  ~QueuedLine() {
    if (io && bytes != 0) io->queued.fetch_sub(bytes, std::memory_order_relaxed);
  }
};

// The count is read again after the refusal, so it may differ from the one that caused it.
std::string queue_full_text(const Io& io) {
  return "the wrapped MCP server does not read its input: " +
         std::to_string(io.queued.load(std::memory_order_relaxed)) + " bytes already wait to be written to it (limit " +
         std::to_string(io.max_queued) + ")";
}

// Waiters of the taken entries see the connection closed.
void fail_pending(Io& io, bool output_ended) {
  // Declared outside the locked scope so that the senders are destroyed, and their receivers
  // woken, after pending_mu is released.
  std::unordered_map<int64_t, OneshotSender<Reply>> taken;
  {
    std::lock_guard lock(io.pending_mu);
    if (output_ended) io.output_ended = true;
    taken.swap(io.pending);
  }
}

// Finding and erasing happen under one lock, so of a reply, a cancellation and a drain only one
// gets the sender. A second reply with the same id finds nothing.
std::optional<OneshotSender<Reply>> take_pending(Io& io, int64_t id) {
  std::lock_guard lock(io.pending_mu);
  auto it = io.pending.find(id);
  if (it == io.pending.end()) return std::nullopt;
  OneshotSender<Reply> s = std::move(it->second);
  io.pending.erase(it);
  return s;
}

// Writes to the child's non-blocking stdin until all is written or the pipe
// is full; `wait` polls for room instead of stopping. The count written.
Result<size_t, StdioError> write_child_bytes(int fd, std::string_view bytes, bool wait) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // Zero for a non-empty buffer is treated as a failure, since trying again could loop without
    // progress.
    if (n == 0) return err(io_error("failed to write whole buffer"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return err(io_error(errno_text(errno)));
    // The short count tells the caller where the rest of the line begins.
    if (!wait) break;
    // Waits without a time limit. Whatever ends the poll, control returns to the write, whose own
    // result decides what happens next.
    pollfd room{fd, POLLOUT, 0};
    while (::poll(&room, 1, -1) < 0 && errno == EINTR) {
    }
  }
  return done;
}

// The rest of a line the pipe did not take at once.
struct WriteWhenRoom {
  // The job owns its text and a share of Io, so both stay valid on the blocking thread whatever
  // becomes of the coroutine awaiting it.
  std::shared_ptr<Io> io;
  std::string text;
  size_t from = 0;
  Result<size_t, StdioError> operator()() const {
    return write_child_bytes(io->stdin_fd, std::string_view(text).substr(from), true);
  }
};

// `queued` holds the line's place in the child's queue until it is written.
asio::awaitable<Status<StdioError>> write_child_line(std::shared_ptr<Io> io, std::string text, QueuedLine queued) {
  (void)queued;
  // Held to the end of the coroutine, also across the blocking wait: another line written after a
  // partial one would land in its middle and break both.
  AsyncMutexGuard held = co_await io->writer.lock();
  // Callers pass the text without its line feed and count it as the extra 1 in size() + 1.
  text.push_back('\n');
  // A line mostly fits the pipe at once; only a child that is not reading
  // makes a write wait, and that wait is on a blocking thread.
  Result<size_t, StdioError> now = write_child_bytes(io->stdin_fd, text, false);
  if (!now.ok()) co_return err(std::move(now).error());
  if (now.value() == text.size()) co_return Status<StdioError>();
  // If the pipe took 60 of 100 bytes, the job starts at offset 60 and nothing is sent twice.
  WriteWhenRoom job{io, std::move(text), now.value()};
  auto waiting = io->rt->spawn_blocking(std::move(job));
  auto written = co_await std::move(waiting);
  // Two layers can fail: first the blocking job itself, then the write it carried out.
  if (!written.ok()) co_return err(io_error(written.error().message));
  if (!written->ok()) co_return err(std::move(*written).error());
  co_return Status<StdioError>();
}

// Runs detached from the reader, so nobody receives the write's status; on failure the line's
// bytes still go back to the queue.
asio::awaitable<void> refuse_server_request(std::shared_ptr<Io> io, std::string line, QueuedLine queued) {
  (void)co_await write_child_line(std::move(io), std::move(line), std::move(queued));
}

// The child floods requests faster than it reads their refusals: it is
// ended, and every waiter and later caller learns why.
void end_flooding_child(Io& io) {
  {
    std::lock_guard lock(io.pending_mu);
    // Stored before the kill, so a waiter that fails because the output ended finds this text
    // through closed_reason.
    io.end_reason = "the wrapped MCP server was ended: it sent requests without reading the answers until " +
                    std::to_string(io.queued.load(std::memory_order_relaxed)) +
                    " bytes waited to be written to it (limit " + std::to_string(io.max_queued) + ")";
  }
  std::lock_guard lock(io.pid_mu);
  // The pid is 0 once StdioChild's destructor has run. Checking and signalling under one lock
  // keeps the process from being reaped in between.
  if (io.pid > 0) ::kill(io.pid, SIGKILL);
}

// An id a reply can be matched by: an integer within signed 64 bits.
std::optional<int64_t> matchable_id(const RequestId& id) {
  // Ids are sent from a counter and stored under int64_t keys, so 9223372036854775807 can match
  // while 9223372036854775808 yields nothing.
  if (const auto* u = std::get_if<uint64_t>(&id.value)) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(*u);
    return std::nullopt;
  }
  if (const auto* n = std::get_if<int64_t>(&id.value)) return *n;
  return std::nullopt;
}

// Needs an object with both members, a string message and an integer code that fits signed 64
// bits; anything else yields nothing.
std::optional<RpcErrorReply> read_rpc_error(const JsonValue& e) {
  if (e.kind != JsonValue::Kind::Object) return std::nullopt;
  const JsonValue* code = json_get(e, "code");
  const JsonValue* message = json_get(e, "message");
  if (code == nullptr || message == nullptr || message->kind != JsonValue::Kind::String) return std::nullopt;
  RpcErrorReply r;
  r.message = message->text;
  if (code->kind == JsonValue::Kind::Negative) {
    r.code = code->negative_value;
  } else if (code->kind == JsonValue::Kind::Unsigned &&
             code->unsigned_value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    r.code = static_cast<int64_t>(code->unsigned_value);
  } else {
    return std::nullopt;
  }
  return r;
}

// False once the child is ended and nothing more is to be read from it.
// A line over the value or depth bound is most likely an answer, and nothing
// says to which request: every waiter learns why at once rather than waiting
// out its deadline.
void refuse_pending(Io& io, const std::string& reason) {
  // Emptied under the lock and answered after it, so no waiter is woken while pending_mu is held.
  // output_ended is left alone: the child is still running and later requests are accepted.
  std::unordered_map<int64_t, OneshotSender<Reply>> taken;
  {
    std::lock_guard lock(io.pending_mu);
    taken.swap(io.pending);
  }
  for (auto& [id, waiter] : taken) (void)waiter.send(RefusedLine{reason});
}

// A line that cannot be read but names the request it answers: that
// request learns why now. False when it names none that waits.
bool refuse_reply(Io& io, std::optional<int64_t> id, const std::string& reason) {
  if (!id) return false;
  // An id that nobody waits for, such as that of a cancelled request, counts as no match, and the
  // caller decides whether others must be told.
  std::optional<OneshotSender<Reply>> waiter = take_pending(io, *id);
  if (!waiter) return false;
  (void)waiter->send(RefusedLine{reason});
  return true;
}

// Used on lines that were turned down as JSON or as a message, where no parsed id is at hand.
std::optional<int64_t> scanned_id(std::string_view text) {
  ReplyIdScan scan;
  scan.feed(text);
  return scan.id();
}

// The kind of refusal is recognised by its wording, so these literals must change together with
// the reader's texts. If they drift apart, a line over a bound is skipped like a banner and its
// waiters are not told.
bool is_bound_refusal(const JsonReadError& e) {
  return !e.has_position() && (e.text.rfind("more than ", 0) == 0 || e.text == "recursion limit exceeded");
}

// Sorts a line by two members: a method without an id is a notification, a method with an id is a
// request from the child, and an id alone is a reply. Returns false only after the child was
// killed for flooding, which stops the reader; a bad line returns true.
bool dispatch_line(const std::shared_ptr<Io>& io, const std::string& text) {
  auto value = read_strict_json(text, kMaxJsonDepth, kMaxJsonValuesPerLine);
  if (!value.ok()) {
    io->dropped.fetch_add(1, std::memory_order_relaxed);
    const bool bound = is_bound_refusal(value.error());
    const std::string reason = bound ? value.error().text : "it cannot be read: " + value.error().message();
    // A line with id 7 that is nested too deep fails request 7 alone. The same line without a
    // usable id falls through, and the bound makes every waiting request fail.
    if (refuse_reply(*io, scanned_id(text), reason)) return true;
    // Anything else is skipped (a banner, say); a line over a reading bound
    // is most likely an answer.
    if (bound) refuse_pending(*io, value.error().text);
    return true;
  }
  auto message = IncomingMessage::from_json(*value);
  if (!message.ok()) {
    io->dropped.fetch_add(1, std::memory_order_relaxed);
    (void)refuse_reply(*io, scanned_id(text), "it is not a JSON-RPC message: " + message.error().message());
    return true;
  }
  if (message->method && !message->id) {
    // Other notifications are ignored.
    if (*message->method == "notifications/tools/list_changed") io->tools_changed.send(true);
    return true;
  }
  if (message->method) {
    // The child's id is echoed as it came, so it need not be one that matchable_id would accept.
    JsonValue refusal = json_object({{"jsonrpc", json_string("2.0")},
                                     {"id", message->id->to_json()},
                                     {"error", json_object({{"code", negative_or_unsigned(-32601)},
                                                            {"message", json_string(std::string(kServerRequestRefusal))}})}});
    auto line = to_json_text(refusal);
    if (!line.ok()) return true;
    // The reader cannot wait for room here: it would stop draining the child's output while the
    // child may be blocked on writing it. A full queue therefore ends the child.
    if (!admit_queued(*io, line->size() + 1)) {
      end_flooding_child(*io);
      return false;
    }
    QueuedLine queued(io, line->size() + 1);
    // Spawned rather than written here, so a full stdin pipe does not hold up the reading of
    // replies.
    spawn(*io->rt, refuse_server_request(io, std::move(*line), std::move(queued)));
    return true;
  }
  if (!message->id) return true;
  std::optional<int64_t> id = matchable_id(*message->id);
  if (!id) {
    // Nothing can say which request this answers: none of them will be.
    fail_pending(*io, false);
    return true;
  }
  Reply reply = json_null();
  if (const JsonValue* e = json_get(*value, "error")) {
    std::optional<RpcErrorReply> rpc = read_rpc_error(*e);
    if (!rpc) return true;
    reply = std::move(*rpc);
  } else if (const JsonValue* r = json_get(*value, "result")) {
    reply = *r;
  }
  // Taken only once the reply is complete. A late or repeated reply finds no waiter and is let go.
  std::optional<OneshotSender<Reply>> waiter = take_pending(*io, *id);
  if (waiter) (void)waiter->send(std::move(reply));
  return true;
}

// Runs on a blocking thread for the child's lifetime; owns `fd`.
void read_child_stdout(std::shared_ptr<Io> io, int fd) {
  // The cap counts the line feed; the reader's does not.
  LineReader reader(fd, kMaxLineBytes - 1);
  // Collects the id of a line over the length cap from the pieces given to the sink, as such a
  // line never reaches dispatch_line.
  ReplyIdScan overlong;
  reader.set_overlong_sink([&overlong](std::string_view bytes) { overlong.feed(bytes); });
  const std::string too_long = "its line is longer than " + std::to_string(kMaxLineBytes) + " bytes";
  for (;;) {
    auto next = reader.next();
    if (!next.ok()) {
      // A line that is not UTF-8 is counted and skipped; any other read error ends the loop just
      // as the end of output does.
      if (next.error().text != kNotUtf8Text) break;
      io->dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (!*next) break;
    const InputLine& line = **next;
    if (line.too_long) {
      io->dropped.fetch_add(1, std::memory_order_relaxed);
      (void)refuse_reply(*io, overlong.id(), too_long);
      // Without this the next overlong line would continue from this one's scan state and could be
      // matched to the wrong request.
      overlong.reset();
      continue;
    }
    if (is_blank_line(line.text)) continue;
    if (!dispatch_line(io, line.text)) break;
  }
  ::close(fd);
  // The order matters: whoever sees the exited flag can rely on no request still waiting and on
  // new ones being refused.
  fail_pending(*io, true);
  io->exited.set(true);
}

asio::awaitable<void> run_reader(std::shared_ptr<Io> io, int fd) {
  // The job captures its own share of Io, so the state lives as long as the reading thread, even
  // after StdioChild is gone.
  auto job = [io, fd]() { read_child_stdout(io, fd); };
  (void)co_await io->rt->spawn_blocking(std::move(job));
}

// With id 3, method "tools/list" and no params this gives
// {"jsonrpc":"2.0","id":3,"method":"tools/list"}; absent params leave the member out instead of
// writing null. The line feed is added by write_child_line.
Result<std::string, JsonWriteError> request_line(uint64_t id, const std::string& method,
                                                 const std::optional<JsonValue>& params) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += std::to_string(id);
  out += ",\"method\":";
  ZEV_TRY(append_json(out, json_string(method)));
  if (params) {
    out += ",\"params\":";
    ZEV_TRY(append_json(out, *params));
  }
  out += '}';
  return out;
}

}  // namespace

std::string StdioError::message() const {
  switch (kind) {
    case Kind::Spawn:
      return "failed to spawn MCP server: " + detail;
    case Kind::Io:
      return "MCP stdio I/O error: " + detail;
    case Kind::TransportClosed:
      return "MCP transport closed: " + detail;
    case Kind::Protocol:
      return "MCP protocol error " + std::to_string(code) + ": " + detail;
    case Kind::Decode:
      return "MCP message decode error: " + detail;
    case Kind::Cancelled:
      return "MCP request cancelled";
  }
  return detail;
}

Result<InitializeResult, JsonReadError> InitializeResult::from_json(const JsonValue& v) {
  static constexpr std::string_view kNames[] = {"protocolVersion", "capabilities", "serverInfo", "instructions"};
  // The fields come back in the order of the name list, with a null pointer for an absent one, so
  // the list and the indexes below must change together.
  ZEV_TRY_ASSIGN(auto f, record_fields(v, kNames, "struct InitializeResult"));
  InitializeResult r;
  ZEV_TRY_ASSIGN(r.protocol_version, required_string(f[0], "protocolVersion"));
  // An explicit null is treated like an absent member.
  if (f[1] != nullptr && f[1]->kind != JsonValue::Kind::Null) r.capabilities = *f[1];
  ZEV_TRY_ASSIGN(const JsonValue* info, required_value(f[2], "serverInfo"));
  static constexpr std::string_view kInfoNames[] = {"name", "version"};
  ZEV_TRY_ASSIGN(auto i, record_fields(*info, kInfoNames, "struct Implementation"));
  ZEV_TRY_ASSIGN(r.server_info.name, required_string(i[0], "name"));
  ZEV_TRY_ASSIGN(r.server_info.version, required_string(i[1], "version"));
  ZEV_TRY_ASSIGN(r.instructions, optional_string(f[3]));
  return r;
}

// A tool with a missing name or a field of the wrong type fails the whole listing; only a blank
// name is set aside while the rest is kept.
Result<ToolListing, JsonReadError> read_tool_listing(const JsonValue& result) {
  static constexpr std::string_view kNames[] = {"tools", "nextCursor"};
  ZEV_TRY_ASSIGN(auto f, record_fields(result, kNames, "struct ListToolsResult"));
  ZEV_TRY_ASSIGN(const JsonValue* tools, required_value(f[0], "tools"));
  if (tools->kind != JsonValue::Kind::Array) return err(json_invalid_type(*tools, "a sequence"));
  static constexpr std::string_view kToolNames[] = {"name", "title", "description", "inputSchema", "outputSchema"};
  ToolListing listing;
  for (const JsonValue& t : tools->items) {
    ZEV_TRY_ASSIGN(auto tf, record_fields(t, kToolNames, "struct Tool"));
    ListedTool tool;
    ZEV_TRY_ASSIGN(tool.name, required_string(tf[0], "name"));
    ZEV_TRY_ASSIGN(tool.title, optional_string(tf[1]));
    ZEV_TRY_ASSIGN(tool.description, optional_string(tf[2]));
    tool.input_schema = tf[3] != nullptr && tf[3]->kind != JsonValue::Kind::Null ? *tf[3] : json_object();
    if (tf[4] != nullptr && tf[4]->kind != JsonValue::Kind::Null) tool.output_schema = *tf[4];
    // Tested before either move, since both branches move the name away.
    if (is_blank_line(tool.name)) {
      listing.skipped.push_back(std::move(tool.name));
    } else {
      listing.tools.push_back(std::move(tool));
    }
  }
  return listing;
}

asio::awaitable<Result<std::pair<std::shared_ptr<StdioChild>, InitializeResult>, StdioError>> StdioChild::start(
    Runtime& rt, ChildCommand command, std::string client_name, std::string client_version) {
  using Started = std::pair<std::shared_ptr<StdioChild>, InitializeResult>;
  auto spawned = spawn(rt, command);
  if (!spawned.ok()) co_return err(std::move(spawned).error());
  // Until the handshake succeeds this is the only StdioChild reference, so each early return below
  // also ends the process.
  std::shared_ptr<StdioChild> child = std::move(spawned).value();
  auto initializing = child->initialize(std::move(client_name), std::move(client_version));
  auto init = co_await std::move(initializing);
  if (!init.ok()) co_return err(std::move(init).error());
  co_return Started(std::move(child), std::move(init).value());
}

Result<std::shared_ptr<StdioChild>, StdioError> StdioChild::spawn(Runtime& rt, const ChildCommand& command,
                                                                  size_t max_queued_bytes) {
  auto spawned = ChildProcess::spawn(command);
  if (!spawned.ok()) return err(StdioError{StdioError::Kind::Spawn, errno_text(spawned.error().code), 0});
  std::unique_ptr<ChildProcess> process = std::move(*spawned);
  // Our own descriptors: the process's close when it is dropped, while the
  // reader and the writers may still hold the shared state.
  const int in = ::fcntl(process->stdin_fd(), F_DUPFD_CLOEXEC, 3);
  if (in < 0) return err(StdioError::closed("child stdin pipe missing"));
  // Our end only: the child's end of the pipe is another open file.
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  // Leaves the duplicate as this side's write end, so closing it in Io's destructor is what ends
  // the child's input.
  process->close_stdin();
  // Takes over `in`: from here on Io's destructor closes it, also on the early return below.
  auto io = std::make_shared<Io>(rt, in, process->pid(), max_queued_bytes);
  // The 3 keeps the duplicate clear of the standard descriptors 0 to 2, and close-on-exec keeps it
  // out of programs started later.
  const int out = ::fcntl(process->stdout_fd(), F_DUPFD_CLOEXEC, 3);
  if (out < 0) return err(StdioError::closed("child stdout pipe missing"));
  // The reader runs before any request is written, so no reply can fill the output pipe unread. It
  // takes over `out` and closes it when it ends.
  zev::spawn(rt, run_reader(io, out));
  return std::shared_ptr<StdioChild>(new StdioChild(std::move(process), io));
}

asio::awaitable<Result<InitializeResult, StdioError>> StdioChild::initialize(std::string client_name,
                                                                             std::string client_version) {
  JsonValue params = json_object({{"capabilities", json_object()},
                                  {"clientInfo", json_object({{"name", json_string(std::move(client_name))},
                                                              {"version", json_string(std::move(client_version))}})},
                                  {"protocolVersion", json_string(std::string(kChildProtocolVersion))}});
  auto answered = co_await request("initialize", std::move(params));
  if (!answered.ok()) co_return err(std::move(answered).error());
  auto init = InitializeResult::from_json(*answered);
  if (!init.ok()) co_return err(decode_error(init.error().message()));
  // Sent only after the answer has been decoded, so a child with an unreadable answer is never
  // told that it is initialized.
  auto told = co_await notify("notifications/initialized");
  if (!told.ok()) co_return err(std::move(told).error());
  co_return std::move(init).value();
}

StdioChild::~StdioChild() {
  // The process is reaped below: the reader must no longer signal its pid.
  std::lock_guard lock(io_->pid_mu);
  // Holding the lock means any kill under way has finished. process_ is destroyed after this body,
  // so the pid is already 0 when the process is reaped.
  io_->pid = 0;
}

size_t StdioChild::queued_bytes() const { return io_->queued.load(std::memory_order_relaxed); }
size_t StdioChild::peak_queued_bytes() const { return io_->peak_queued.load(std::memory_order_relaxed); }
uint64_t StdioChild::dropped_lines() const { return io_->dropped.load(std::memory_order_relaxed); }
std::optional<std::string> StdioChild::end_reason() const {
  std::lock_guard lock(io_->pending_mu);
  return io_->end_reason;
}

namespace {

// A request written to the child: its id and where its reply will come.
struct SentRequest {
  int64_t id = 0;
  OneshotReceiver<Reply> reply;
};

// The waiter is registered before the line is written, because the reader may see the reply before
// this coroutine resumes. Each failure after that takes the entry out again, or it would stay in
// the map for a request that is not awaited.
asio::awaitable<Result<SentRequest, StdioError>> send_request(std::shared_ptr<Io> io, std::string method,
                                                              std::optional<JsonValue> params) {
  // An id is used up even when sending fails, so a later request cannot be matched by a stray
  // reply to an earlier one.
  const uint64_t id = io->next_id.fetch_add(1, std::memory_order_relaxed);
  const auto key = static_cast<int64_t>(id);
  OneshotChannel<Reply> slot = oneshot<Reply>();
  {
    std::lock_guard lock(io->pending_mu);
    // Its output has ended: no reply can come.
    if (io->output_ended) {
      co_return err(StdioError::closed(io->end_reason.value_or(std::string(kClosedBeforeResponse))));
    }
    io->pending[key] = std::move(slot.sender);
  }
  auto line = request_line(id, method, params);
  if (!line.ok()) {
    (void)take_pending(*io, key);
    co_return err(decode_error(line.error().message()));
  }
  if (!admit_queued(*io, line->size() + 1)) {
    (void)take_pending(*io, key);
    co_return err(io_error(queue_full_text(*io)));
  }
  QueuedLine queued(io, line->size() + 1);
  auto writing = write_child_line(io, std::move(*line), std::move(queued));
  auto written = co_await std::move(writing);
  if (!written.ok()) {
    (void)take_pending(*io, key);
    co_return err(std::move(written).error());
  }
  // The reply may already have been sent by now; the receiver is handed over either way.
  co_return SentRequest{key, std::move(slot.receiver)};
}

// A closed channel means the sender was dropped without an answer, as fail_pending does, and is
// reported as TransportClosed. The other outcomes become Decode for a refused line, Protocol for
// an error reply, or the result value.
Result<JsonValue, StdioError> read_reply(Io& io, const std::string& method, Result<Reply, OneshotClosed> reply) {
  if (!reply.ok()) return err(StdioError::closed(closed_reason(io)));
  if (auto* refused = std::get_if<RefusedLine>(&*reply)) {
    return err(decode_error("the wrapped MCP server's answer to " + method + " was refused: " + refused->reason));
  }
  if (auto* e = std::get_if<RpcErrorReply>(&*reply)) {
    return err(StdioError{StdioError::Kind::Protocol, std::move(e->message), e->code});
  }
  return std::get<JsonValue>(std::move(*reply));
}

// Marks that `stop` won the race, as opposed to a reply or a closed channel.
struct RequestCancelled {};

}  // namespace

asio::awaitable<Result<JsonValue, StdioError>> StdioChild::request(std::string method,
                                                                  std::optional<JsonValue> params) {
  // A local share of the state, so the coroutine does not depend on the StdioChild after it
  // suspends.
  std::shared_ptr<Io> io = io_;
  // Kept for the error text, since the method itself is moved into the request.
  const std::string asked = method;
  auto sending = send_request(io, std::move(method), std::move(params));
  Result<SentRequest, StdioError> sent = co_await std::move(sending);
  if (!sent.ok()) co_return err(std::move(sent).error());
  auto reply = co_await sent->reply.recv();
  co_return read_reply(*io, asked, std::move(reply));
}

// `stop` is first awaited after the request has been written, so it does not cut short a send that
// waits for room in the pipe.
asio::awaitable<Result<JsonValue, StdioError>> StdioChild::request(std::string method,
                                                                  std::optional<JsonValue> params,
                                                                  asio::awaitable<void> stop) {
  std::shared_ptr<Io> io = io_;
  const std::string asked = method;
  auto sending = send_request(io, std::move(method), std::move(params));
  Result<SentRequest, StdioError> sent = co_await std::move(sending);
  if (!sent.ok()) co_return err(std::move(sent).error());
  auto racing = detail::race(sent->reply.recv(), std::move(stop), RequestCancelled{});
  auto raced = co_await std::move(racing);
  // The reply side won, which includes a closed channel: read_reply sorts out which.
  if (raced.ok()) co_return read_reply(*io, asked, std::move(raced).value());
  // A reply that comes after this finds no one waiting and is dropped.
  (void)take_pending(*io, sent->id);
  JsonValue params_out = json_object({{"reason", json_string("the caller cancelled the request")},
                                      {"requestId", json_uint(static_cast<uint64_t>(sent->id))}});
  auto line = OutgoingMessage{"notifications/cancelled", std::move(params_out)}.to_json();
  // The notice is best effort: if it cannot be encoded or the queue is full it is left out, and
  // the caller still gets Cancelled.
  if (line.ok() && admit_queued(*io, line->size() + 1)) {
    QueuedLine queued(io, line->size() + 1);
    auto telling = write_child_line(io, std::move(*line), std::move(queued));
    (void)co_await std::move(telling);
  }
  co_return err(StdioError::cancelled());
}

// Registers no waiter, as a notification has no reply; success means only that the line was
// written in full.
asio::awaitable<Status<StdioError>> StdioChild::notify(std::string method) {
  auto line = OutgoingMessage{std::move(method), std::nullopt}.to_json();
  if (!line.ok()) co_return err(decode_error(line.error().message()));
  if (!admit_queued(*io_, line->size() + 1)) co_return err(io_error(queue_full_text(*io_)));
  QueuedLine queued(io_, line->size() + 1);
  co_return co_await write_child_line(io_, std::move(*line), std::move(queued));
}

asio::awaitable<Result<ToolListing, StdioError>> StdioChild::list_tools() {
  auto listed = co_await request("tools/list", std::nullopt);
  if (!listed.ok()) co_return err(std::move(listed).error());
  auto listing = read_tool_listing(*listed);
  if (!listing.ok()) co_return err(decode_error(listing.error().message()));
  co_return std::move(*listing);
}

BroadcastReceiver<bool> StdioChild::subscribe_tools_changed() const { return io_->tools_changed.subscribe(); }

bool StdioChild::exited() const { return io_->exited.get(); }

asio::awaitable<void> StdioChild::wait_exited() const {
  std::shared_ptr<Io> io = io_;
  for (;;) {
    // The version read together with the value goes to changed(), so an exit set between the two
    // calls is noticed instead of being waited for again.
    Versioned<bool> seen = io->exited.snapshot();
    if (seen.value) co_return;
    (void)co_await io->exited.changed(seen.version);
  }
}

}  // namespace zev::mcp
