// Nodes of one mesh on loopback, for the tests of what runs above a node:
// each built with an identity of its own, started on the test runtime's
// threads, attached as a command attaches, and shut down with the mesh.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime.h"
#include "sdk/zori.h"

namespace zev::testing {

class LoopbackMesh {
 public:
  // Every node's mesh key is 32 bytes of `psk_fill`.
  explicit LoopbackMesh(uint8_t psk_fill);
  ~LoopbackMesh();
  LoopbackMesh(const LoopbackMesh&) = delete;
  LoopbackMesh& operator=(const LoopbackMesh&) = delete;

  Runtime& runtime() { return *rt_; }
  ZoriBuilder builder(ZoriIdentity identity = ZoriIdentity::generate()) const;
  // A started node the caller shuts down.
  Zori build_started(ZoriBuilder builder);
  // A started node the mesh keeps and shuts down.
  std::shared_ptr<ZoriNode> start(ZoriBuilder builder);
  std::shared_ptr<ZoriNode> start() { return start(builder()); }
  size_t size() const { return nodes_.size(); }
  Zori& at(size_t index) { return nodes_.at(index); }

  // Failures are the calling test's (gtest assertions).
  void attach(const std::shared_ptr<ZoriNode>& from, const std::shared_ptr<ZoriNode>& to);
  void announce(Zori& node, const std::string& tag, bool at_once = false);

 private:
  SecretBytes<32> psk_;
  std::unique_ptr<Runtime> rt_;
  std::vector<Zori> nodes_;
};

}  // namespace zev::testing
