/*
 * Checks the session gate as a pure decision: each row sets plain input values for an existing
 * session and a newcomer's handshake, and names the one outcome expected. Together the rows fix
 * the precedence. A replay wins over everything, then a session heard lately or pinned holds the
 * newcomer aside, and only after that do key, liveness and load count.
 */
#include "core/zori/inbound/session_gate.h"

#include <gtest/gtest.h>

#include <string>

#include "core/zori/egress/failure_detector.h"

namespace zev {
namespace session_gate_test {
namespace {

constexpr PeerLiveness kAlive = PeerLiveness::Alive;
constexpr PeerLiveness kSuspect = PeerLiveness::Suspect;
constexpr PeerLiveness kGivenUp = PeerLiveness::Dead;

struct Row {
  const char* name;
  SessionGateInputs in;
  Gate gate;
};

// Builds inputs for a session not heard lately. The heard, pinned and same-ephemeral inputs are
// left at their defaults, and rows that need one of them set it through with().
SessionGateInputs quiet(bool same_static, PeerLiveness liveness, bool busy,
                        bool active = false) {
  SessionGateInputs in;
  in.same_static = same_static;
  in.liveness = liveness;
  in.busy = busy;
  in.active_within_session_timeout = active;
  return in;
}

// Takes the inputs by value, so a row changes its own copy. The setter is a plain function
// pointer, so the lambdas passed here cannot capture anything.
SessionGateInputs with(SessionGateInputs in, void (*set)(SessionGateInputs&)) {
  set(in);
  return in;
}

TEST(SessionGate, OneDecisionOverKeyLivenessAndLoad) {
  // With the same key, only a peer both alive and busy is deferred. With another key, load does
  // not matter: only a peer alive and active lately refuses the rotation. A suspected peer is
  // treated like one given up, so both are replaced.
  const Row rows[] = {
      // The same static key, quiet past session_timeout.
      {"same key, alive, busy: deferred", quiet(true, kAlive, true), Gate::Busy},
      {"same key, alive, idle: replaced", quiet(true, kAlive, false), Gate::Install},
      {"same key, suspected, busy: replaced", quiet(true, kSuspect, true), Gate::Install},
      {"same key, suspected, idle: replaced", quiet(true, kSuspect, false), Gate::Install},
      {"same key, given up, busy: replaced", quiet(true, kGivenUp, true), Gate::Install},
      {"same key, given up, idle: replaced", quiet(true, kGivenUp, false), Gate::Install},
      // Another static key for the same node id.
      {"new key, alive, active lately: rotation refused", quiet(false, kAlive, false, true),
       Gate::Rotation},
      {"new key, alive, busy, active lately: rotation refused", quiet(false, kAlive, true, true),
       Gate::Rotation},
      {"new key, alive, inactive: replaced", quiet(false, kAlive, false), Gate::Install},
      {"new key, alive, busy, inactive: replaced", quiet(false, kAlive, true), Gate::Install},
      {"new key, suspected, active lately: replaced", quiet(false, kSuspect, true, true),
       Gate::Install},
      {"new key, given up, active lately: replaced", quiet(false, kGivenUp, true, true),
       Gate::Install},
      {"new key, given up, idle: replaced", quiet(false, kGivenUp, false), Gate::Install},
      // Heard within session_timeout, or pinned: the newcomer proves the
      // entity first, whatever else holds.
      {"heard lately, busy: held aside",
       with(quiet(true, kAlive, true), [](SessionGateInputs& i) { i.heard_within_session_timeout = true; }),
       Gate::HoldAside},
      {"heard lately, new key: held aside",
       with(quiet(false, kAlive, false, true),
            [](SessionGateInputs& i) { i.heard_within_session_timeout = true; }),
       Gate::HoldAside},
      {"pinned, given up, busy: held aside",
       with(quiet(true, kGivenUp, true), [](SessionGateInputs& i) { i.pinned = true; }),
       Gate::HoldAside},
      {"pinned, new key, alive: held aside",
       with(quiet(false, kAlive, false, true), [](SessionGateInputs& i) { i.pinned = true; }),
       Gate::HoldAside},
      // The recorded message 1 again.
      {"same key and ephemeral: replay",
       with(quiet(true, kGivenUp, false), [](SessionGateInputs& i) { i.same_ephemeral = true; }),
       Gate::Replay},
      {"same ephemeral, heard lately: replay",
       with(quiet(true, kAlive, true), [](SessionGateInputs& i) {
         // Without these three settings the base inputs would give Busy, and without the ephemeral
         // they would give HoldAside. Setting all of them proves that replay is decided first.
         i.same_ephemeral = true;
         i.heard_within_session_timeout = true;
         i.pinned = true;
       }),
       Gate::Replay},
      {"same ephemeral under another key: not a replay",
       with(quiet(false, kGivenUp, false), [](SessionGateInputs& i) { i.same_ephemeral = true; }),
       Gate::Install},
  };
  for (const Row& r : rows) {
    // The row name is attached to a failure, and the check below does not abort, so one run
    // reports each row that is wrong.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(static_cast<int>(decide_session_gate(r.in)), static_cast<int>(r.gate));
  }
}

}  // namespace
}  // namespace session_gate_test
}  // namespace zev
