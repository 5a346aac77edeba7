// Why a non-waiting receive got no value.
#pragma once

namespace zev {

enum class TryRecvError {
  kEmpty,   // nothing yet; a value may still come
  kClosed,  // nothing, and nothing will come
};

}  // namespace zev
