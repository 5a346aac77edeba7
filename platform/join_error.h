// Why a task or a blocking job produced no value.
#pragma once

#include <string>
#include <utility>

namespace zev {

struct JoinError {
  enum class Kind {
    kCancelled,  // aborted, or dropped by a runtime that shut down
    kFailed,     // ended by an exception
  };
  Kind kind = Kind::kCancelled;
  std::string message;

  static JoinError cancelled(std::string why = "task was cancelled") {
    return {Kind::kCancelled, std::move(why)};
  }
  static JoinError failed(std::string why) { return {Kind::kFailed, std::move(why)}; }
  bool is_cancelled() const { return kind == Kind::kCancelled; }
};

}  // namespace zev
