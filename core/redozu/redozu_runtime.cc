/*
 * Wires the event queue, loop, tick and executor together, runs loop and executor as two tasks,
 * and takes them down again. Events enter through handle_, the tick holds the sending end of a
 * second bounded channel, and the executor dispatches what arrives there. Shutdown follows the
 * same direction: the loop ends first, closing the action channel lets the executor drain and end,
 * and stop() joins them in that order under one deadline.
 */
#include "core/redozu/redozu_runtime.h"

#include "platform/log.h"
#include "platform/random.h"
#include "platform/timeout.h"

namespace zev {
namespace {

constexpr const char* kLogRedozuRuntime = "redozu";

template <class T>
bool running(const JoinHandle<T>& task) {
  return task.valid() && !task.is_finished();
}

}  // namespace

std::unique_ptr<RedoZuRuntime> RedoZuRuntime::start(Runtime& rt, uint64_t this_node, Clock& clock,
                                                     RuntimeParts parts) {
  const RedoZuConfig config = RedoZuConfig::for_node(this_node);
  std::unique_ptr<RedoZuRuntime> self(
      new RedoZuRuntime(clock, random_u64("redozu: random source failed for the runtime epoch id")));
  RedoZuEventQueue queue = make_event_queue(config.event_queue_capacity);
  auto actions = bounded_channel<QueuedAction>(config.action_queue_capacity);
  self->handle_ = queue.handle;

  LoopSinks& sinks = parts.sinks;
  if (!sinks.failure_ring) sinks.failure_ring = std::make_shared<FailureRing>();
  self->failure_ring_ = sinks.failure_ring;
  self->signals_ = std::make_shared<RedoZuSignals>();
  if (!sinks.observer) sinks.observer = std::make_shared<SignalBroadcaster>(self->signals_, clock);
  self->observations_ = std::make_shared<ObservationSink>(self->handle_);

  RedoZuSnapshot empty;
  empty.runtime_epoch_id = self->epoch_id_;
  self->shared_.snapshot = std::make_shared<SnapshotCell>(std::move(empty));
  self->shared_.migrations = std::move(parts.migrations);
  self->aggregator_registry_ = std::move(parts.aggregator_registry);
  self->aggregator_state_ = std::move(parts.aggregator_state);

  ExecutorParts& exec = parts.executor;
  // Replaces any ring set in the executor's parts, so that loop and executor share one. A
  // failure_chain already set there is kept.
  exec.failure_ring = sinks.failure_ring;
  if (!exec.failure_chain) exec.failure_chain = sinks.failure_chain;
  if (!exec.counters) exec.counters = std::make_shared<ExecutorCounters>();
  self->counters_ = exec.counters;
  exec.dispatcher = std::make_shared<SignalingDispatcher>(exec.dispatcher, self->signals_, clock);

  auto tick = std::make_shared<SupervisorTick>(self->shared_, std::move(actions.sender), config.action_queue_capacity,
                                               self->epoch_id_);
  Clock* clock_ptr = &clock;
  RedoZuLoop::TickPass pass = [tick, clock_ptr](LoopState& s) {
    tick->run(s, s.state().tick_time.value_or(clock_ptr->now()));
  };
  // `sinks` is moved away here, so the shared ring and chain have to be copied out above.
  self->loop_ = std::make_shared<RedoZuLoop>(LoopState(config, std::move(sinks), clock), std::move(queue.receiver),
                                             clock, std::move(pass));
  self->executor_ = std::make_shared<RedoZuExecutor>(config, std::move(actions.receiver), std::move(exec), clock);

  // Each task holds its own shared_ptr, so the loop and executor stay alive even if the runtime
  // object goes first.
  std::shared_ptr<RedoZuLoop> loop = self->loop_;
  self->loop_task_ = spawn(rt, [loop, tick]() -> asio::awaitable<LoopExit> {
    const LoopExit why = co_await loop->run();
    // The executor ends once it has handled what the loop handed it.
    tick->close_actions();
    co_return why;
  });
  std::shared_ptr<RedoZuExecutor> executor = self->executor_;
  self->executor_task_ = spawn(rt, [executor]() -> asio::awaitable<void> { co_await executor->run(); });
  return self;
}

void RedoZuRuntime::abort_running() {
  // Sampled before the aborts, which may change what running() returns. After a stop that saw both
  // tasks end, nothing is aborted or logged.
  const bool any = running(loop_task_) || running(executor_task_);
  if (running(loop_task_)) loop_task_.abort();
  if (running(executor_task_)) executor_task_.abort();
  if (any) ZEV_LOG_WARN(kLogRedozuRuntime, "RedoZuRuntime dropped without shutdown — aborted in-flight tasks");
}

RedoZuRuntime::~RedoZuRuntime() { abort_running(); }

asio::awaitable<bool> RedoZuRuntime::stop(Duration limit) {
  // A task's result can be taken once: a second stop reports the first.
  if (stop_result_) co_return *stop_result_;
  const Instant deadline = saturating_add(clock_.now(), limit);
  RedoZuHandle producer = handle_;
  asio::awaitable<Result<void, SubmitError>> submit = producer.submit(RedoZuEvent{ShutdownEvent{}});
  auto queued = co_await with_deadline(clock_, deadline, std::move(submit));
  (void)queued;  // a loop that already ended refuses it, which is fine
  // One deadline covers the submit and both joins: with a limit of 5 s, 2 s spent on the submit
  // and the loop leave 3 s for the executor. Never negative.
  auto left = [&] {
    const Instant now = clock_.now();
    return now < deadline ? deadline - now : Duration::zero();
  };
  const Duration loop_left = left();
  auto loop_joined = co_await loop_task_.join_for(loop_left, clock_);
  bool ended = loop_joined.has_value();
  // The executor is joined only after the loop, because its queue is closed when the loop's task
  // ends.
  if (ended) {
    const Duration exec_left = left();
    auto exec_joined = co_await executor_task_.join_for(exec_left, clock_);
    ended = exec_joined.has_value();
  }
  handle_ = RedoZuHandle();
  stop_result_ = ended;
  if (!ended) abort_running();
  co_return ended;
}

const LoopState* RedoZuRuntime::stopped_state() const {
  // A running task may still be changing the state, so null is returned until it has finished. The
  // pointer is into the loop object and must not outlive it.
  if (!loop_task_.valid() || !loop_task_.is_finished()) return nullptr;
  return &loop_->state();
}

}  // namespace zev
