// Why a task or a blocking job produced no value.
#pragma once

#include <string>
#include <utility>

namespace zev {

struct JoinError {
  enum class Kind {
    Cancelled,  // aborted, or dropped by a runtime that shut down
    Failed,     // ended by an exception
  };
  Kind kind = Kind::Cancelled;
  std::string message;

  static JoinError cancelled(std::string why = "task was cancelled") {
    return {Kind::Cancelled, std::move(why)};
  }
  static JoinError failed(std::string why) { return {Kind::Failed, std::move(why)}; }
  bool is_cancelled() const { return kind == Kind::Cancelled; }
};

}  // namespace zev
