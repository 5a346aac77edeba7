/*
 * Drives the client side of subnet admission, and the separate release exchange, against a fake
 * host. The client sends an encoded leg through the host and waits on the pending table; the fake
 * decodes the leg, asks the test's answer function and delivers any reply to that same table under
 * a chosen node id. Where waits must run out, the client runs as a spawned task while the test
 * moves a manual clock, each time after a sleeper has registered.
 */
#include "core/subnet/admission_client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/subnet/admission_verifier.h"
#include "core/subnet/subnet_support.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using testing::kSubnetNow;
using testing::subnet;
using testing::subnet_key;
using Leg = SubnetAdmissionLeg;

constexpr NodeId kVerifier = 0x77;

// Records every sent leg; `answer` may reply through the pending table.
class FakeClientHost final : public SubnetClientHost {
 public:
  explicit FakeClientHost(PendingAdmissionReplies& replies) : replies_(replies) {}
  bool is_peer(NodeId node) override { return node == kVerifier; }
  // The reply is delivered after mu is released but before this call returns, so it can reach the
  // table before the client has resumed from its send.
  asio::awaitable<Status<std::string>> send_leg(NodeId, Bytes leg) override {
    std::optional<Leg> reply;
    {
      std::lock_guard lock(mu);
      sent.push_back(leg);
      // The leg is recorded before this test, so a failed send still counts in sent.
      if (fail_send) co_return err(std::string("unknown peer"));
      auto decoded = Leg::decode(leg);
      // The second argument counts sends from 1, this one included. The callback runs with mu held
      // and must not lock it.
      if (answer && decoded) reply = answer(*decoded, sent.size());
    }
    if (reply) replies_.deliver(reply_from, std::move(*reply));
    co_return Status<std::string>{};
  }
  Clock& clock() override { return clock_; }

  std::mutex mu;
  // Tests read this without the lock, once the request has finished.
  std::vector<Bytes> sent;
  bool fail_send = false;
  NodeId reply_from = kVerifier;
  std::function<std::optional<Leg>(const Leg&, size_t)> answer;
  ManualClock clock_;

 private:
  PendingAdmissionReplies& replies_;
};

class AdmissionClient : public ::testing::Test {
 protected:
  Status<SubnetAdmissionError> request(Duration budget = std::chrono::seconds(20)) {
    auto r = rt_->block_on([&]() -> asio::awaitable<Status<SubnetAdmissionError>> {
      co_return co_await request_subnet_admission(budget, host_, replies_, own_,
                                                  testing::direct_set(), kVerifier,
                                                  subnet_key(1).entity_id(), subnet(3, 7), 1);
    });
    // block_on wraps the coroutine's own status in a result; value() takes off that outer layer.
    return std::move(r).value();
  }

  std::unique_ptr<Runtime> rt_ = testing::make_runtime(2);
  // Declared ahead of host_, which keeps a reference to it, so that it is destroyed after host_.
  PendingAdmissionReplies replies_;
  FakeClientHost host_{replies_};
  EntityKeypair own_ = subnet_key(3);
};

TEST_F(AdmissionClient, SilentVerifierGetsThreeIdenticalSendsThenNoReply) {
  auto task = spawn(*rt_, [&]() -> asio::awaitable<Status<SubnetAdmissionError>> {
    co_return co_await request_subnet_admission(std::chrono::seconds(20), host_, replies_, own_,
                                                testing::direct_set(), kVerifier,
                                                subnet_key(1).entity_id(), subnet(3, 7), 1);
  });
  // Each attempt waits 20 s / 2 / 3.
  for (int i = 0; i < 3; ++i) {
    // The sleeper must exist before the clock moves: an advance made earlier would not count
    // toward a wait that starts later, and that attempt would never time out. The division leaves
    // 3,333,333,333 whole nanoseconds, exactly one wait.
    ASSERT_TRUE(host_.clock_.wait_for_sleepers(1, std::chrono::seconds(10)));
    host_.clock_.advance(std::chrono::nanoseconds(3'333'333'333));
  }
  auto r = task.blocking_join();
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().message(), "no admission reply from the verifier");
  ASSERT_EQ(host_.sent.size(), 3u);
  // Equal bytes mean an equal request id, so a late answer to an earlier send still matches the
  // pending entry.
  EXPECT_EQ(host_.sent[0], host_.sent[1]);
  EXPECT_EQ(host_.sent[1], host_.sent[2]);
  // A timeout has to take its entry out of the table as well.
  EXPECT_EQ(replies_.size(), 0u);
}

TEST_F(AdmissionClient, Outcomes) {
  struct Case {
    const char* name;
    std::function<std::optional<Leg>(const Leg&, size_t)> answer;
    std::string text;  // empty: admitted
  };
  const Case cases[] = {
      {"refused at the challenge",
       [](const Leg& l, size_t) -> std::optional<Leg> {
         return Leg{Leg::AdmissionOutcome{l.request_id(), 0}};
       },
       "subnet admission refused: subnet:unknown_authority"},
      {"release ack for a challenge request",
       [](const Leg& l, size_t) -> std::optional<Leg> {
         return Leg{Leg::ReleaseAck{l.request_id(), true}};
       },
       "subnet admission: unexpected reply"},
      {"admitted",
       [](const Leg& l, size_t) -> std::optional<Leg> {
         // Kind 1 is the challenge request. The next leg must be the presentation, or std::get
         // throws.
         if (l.kind() == 1) {
           return Leg{Leg::AdmissionChallenge{l.request_id(), subnet_key(20).entity_id(), 5, {}}};
         }
         const auto& p = std::get<Leg::Presentation>(l.value);
         EXPECT_TRUE(p.body.signature_verifies());
         EXPECT_EQ(p.body.credential_digest, credential_set_digest(p.credentials));
         return Leg{Leg::AdmissionOutcome{l.request_id(), kAdmitted}};
       },
       ""},
      {"refused at the presentation",
       [](const Leg& l, size_t) -> std::optional<Leg> {
         if (l.kind() == 1) return Leg{Leg::AdmissionChallenge{l.request_id(), {}, 5, {}}};
         return Leg{Leg::AdmissionOutcome{l.request_id(), 15}};
       },
       "subnet admission refused: subnet:wrong_challenge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one host: the answer is replaced for each, while sent keeps growing, so the
    // count passed to it does not restart.
    host_.answer = c.answer;
    auto r = request();
    if (c.text.empty()) {
      // The streamed message is evaluated only on failure, so error() is not called on an admitted
      // result.
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.text);
    }
    EXPECT_EQ(replies_.size(), 0u);
  }
}

TEST_F(AdmissionClient, NoSessionSendsNothingAndSendFailureIsTransport) {
  // Node 0x1234 is not kVerifier, so is_peer returns false and the request ends before any send.
  auto none = rt_->block_on([&]() -> asio::awaitable<Status<SubnetAdmissionError>> {
    co_return co_await request_subnet_admission(std::chrono::seconds(20), host_, replies_, own_,
                                                testing::direct_set(), 0x1234,
                                                subnet_key(1).entity_id(), subnet(3, 7), 1);
  });
  EXPECT_EQ(none->error().message(), "no session to the verifier");
  EXPECT_TRUE(host_.sent.empty());
  host_.fail_send = true;
  // Nothing advances the manual clock here, so a failed send must end the request at once; waiting
  // for a retry would hang the test.
  EXPECT_EQ(request().error().message(), "subnet admission: unknown peer");
}

TEST_F(AdmissionClient, PublicOnlyKeyFailsAfterTheChallenge) {
  // Asking for a challenge needs no signature, so the first leg goes out and the failure comes
  // when the presentation is to be signed.
  own_ = EntityKeypair::from_public(subnet_key(3).entity_id());
  host_.answer = [](const Leg& l, size_t) -> std::optional<Leg> {
    return Leg{Leg::AdmissionChallenge{l.request_id(), {}, 5, {}}};
  };
  EXPECT_EQ(request().error().message(), "subnet admission: invalid_signature");
  EXPECT_EQ(host_.sent.size(), 1u);
}

TEST_F(AdmissionClient, ReplyFromAnotherNodeDoesNotEndTheWait) {
  // The replies carry the right request id and differ only in their sender. Were one accepted, the
  // result would be a refusal instead of the timeout expected below.
  host_.reply_from = 0x99;
  host_.answer = [](const Leg& l, size_t) -> std::optional<Leg> {
    return Leg{Leg::AdmissionOutcome{l.request_id(), 0}};
  };
  auto task = spawn(*rt_, [&]() -> asio::awaitable<Result<bool, SubnetAdmissionError>> {
    co_return co_await release_subnet_admission(std::chrono::seconds(3), host_, replies_,
                                                subnet_key(1).entity_id(), subnet(3, 7), kVerifier);
  });
  // Three steps of 1 s use up the whole 3 s budget.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(host_.clock_.wait_for_sleepers(1, std::chrono::seconds(10)));
    host_.clock_.advance(std::chrono::seconds(1));
  }
  auto r = task.blocking_join();
  EXPECT_EQ(r->error().message(), "no admission reply from the verifier");
}

TEST_F(AdmissionClient, ReleaseReportsTheAck) {
  host_.answer = [](const Leg& l, size_t) -> std::optional<Leg> {
    return Leg{Leg::ReleaseAck{l.request_id(), true}};
  };
  auto r = rt_->block_on([&]() -> asio::awaitable<Result<bool, SubnetAdmissionError>> {
    co_return co_await release_subnet_admission(std::chrono::seconds(3), host_, replies_,
                                                subnet_key(1).entity_id(), subnet(3, 7), kVerifier);
  });
  ASSERT_TRUE(r->ok());
  // The first star opens block_on's result, the second the release result, leaving the flag from
  // the ack.
  EXPECT_TRUE(**r);
}

}  // namespace
}  // namespace zev
