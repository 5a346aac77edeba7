/*
 * Feeds the bounded event queue and translates channel failures into SubmitError. A handle without
 * a sender answers LoopClosed at once. On each failure path the event is moved into the error, so
 * the caller can submit it again without having kept a copy.
 */
#include "core/redozu/redozu_handle.h"

namespace zev {

std::string_view SubmitError::code() const {
  return kind == SubmitErrorKind::LoopClosed ? "loop_closed" : "queue_full";
}

std::string_view SubmitError::message() const {
  return kind == SubmitErrorKind::LoopClosed ? "RedoZU loop has exited"
                                             : "RedoZU source channel at capacity — back off + retry";
}

asio::awaitable<Result<void, SubmitError>> RedoZuHandle::submit(RedoZuEvent event) {
  if (!sender_) co_return err(SubmitError{SubmitErrorKind::LoopClosed, std::move(event)});
  auto sent = co_await sender_->send(std::move(event));
  if (!sent) co_return err(SubmitError{SubmitErrorKind::LoopClosed, std::move(sent.error().value)});
  co_return Result<void, SubmitError>();
}

Result<void, SubmitError> RedoZuHandle::try_submit(RedoZuEvent event) {
  if (!sender_) return err(SubmitError{SubmitErrorKind::LoopClosed, std::move(event)});
  auto sent = sender_->try_send(std::move(event));
  if (sent) return {};
  // Full is the one failure that waiting can cure; whatever else the channel reports counts as the
  // loop being gone.
  const SubmitErrorKind kind =
      sent.error().kind == TrySendErrorKind::Full ? SubmitErrorKind::QueueFull : SubmitErrorKind::LoopClosed;
  return err(SubmitError{kind, std::move(sent.error().value)});
}

RedoZuEventQueue make_event_queue(uint64_t capacity) {
  auto ch = bounded_channel<RedoZuEvent>(static_cast<size_t>(capacity));
  return {RedoZuHandle(std::move(ch.sender)), std::move(ch.receiver)};
}

}  // namespace zev
