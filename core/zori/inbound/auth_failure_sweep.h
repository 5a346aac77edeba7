// The maintenance task's sweep of the authentication-failure window.
#pragma once

#include <memory>
#include <string_view>

#include "core/zori/maintenance.h"

namespace zev {

// Declaring the class is enough here, because this header only holds a pointer to it.
class AuthFailureWindow;

class AuthFailureSweep final : public MaintenanceSweep {
 public:
  explicit AuthFailureSweep(std::shared_ptr<AuthFailureWindow> window)
      : window_(std::move(window)) {}
  std::string_view name() const override { return "auth failures"; }
  void sweep(const SweepTime& now) override;

 private:
  // Shared ownership keeps the window alive for as long as the sweep exists.
  std::shared_ptr<AuthFailureWindow> window_;
};

}  // namespace zev
