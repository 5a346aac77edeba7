/*
 * Splits decoded admission legs by direction: a reply is handed to the shared state at once, while
 * a request becomes a task on the runtime that verifies it and sends the answer.
 */
#include "core/zori/inbound/subnet_admission_arm.h"

#include "core/zori/inbound/log_target.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace zev {

void SubnetAdmissionArm::on_frame(const DispatchFrame& frame) {
  auto events = frame.events();
  while (auto e = events.next()) on_event(frame.from_node, *e);
}

void SubnetAdmissionArm::on_event(NodeId from, ByteSpan event) {
  auto leg = SubnetAdmissionLeg::decode(event);
  if (!leg) {
    ZEV_LOG_DEBUG(kZoriLogTarget, "subnet admission: undecodable leg", log_field("from", log_hex(from)));
    return;
  }
  // The arm holds the state weakly, so legs are dropped once its owner is gone; a started task
  // takes over this strong reference.
  auto state = tables_.state.lock();
  if (!state) return;
  if (!leg->is_request()) {
    (void)state->replies.deliver(from, std::move(*leg));
    return;
  }
  if (tables_.strikes && tables_.strikes->locked_out(from)) return;
  auto permit = state->admission_permits.try_acquire();
  if (!permit || !tables_.runtime || !tables_.host) return;
  // The task works on its own copy of the tables, and the permit moves into it, so it stays taken
  // until the reply was sent.
  spawn(*tables_.runtime,
        [t = tables_, state = std::move(state), permit = std::move(*permit), from,
         request = std::move(*leg)]() mutable -> asio::awaitable<void> {
          SubnetAdmissionLeg reply =
              handle_subnet_admission_request(request, from, t.own, *state, *t.host);
          const auto* o = std::get_if<SubnetAdmissionLeg::AdmissionOutcome>(&reply.value);
          // Only a refused presentation can count as a strike, recorded before the reply is
          // awaited.
          if (o && t.strikes && std::holds_alternative<SubnetAdmissionLeg::Presentation>(request.value) &&
              admission_refusal_counts(o->code)) {
            t.strikes->record_failure(from);
          }
          if (t.send_reply) co_await t.send_reply(from, reply.encode());
          (void)permit;
        });
}

}  // namespace zev
