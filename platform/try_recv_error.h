// Why a non-waiting receive got no value.
#pragma once

namespace zev {

enum class TryRecvError {
  Empty,   // nothing yet; a value may still come
  Closed,  // nothing, and nothing will come
};

}  // namespace zev
