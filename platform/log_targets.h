// Log targets: every file of an area logs under its area's target, so a
// filter (ZEZ_ZORI_LOG) names one area whichever file wrote the line.
#pragma once

namespace zev {

// Filters match these strings as plain prefixes, so changing the text of one changes which
// existing directives select it. A new target should use only letters, digits and `_ : - .`, or no
// directive can name it in full.
inline constexpr const char* kLogBehaviorCapability = "zez::behavior::capability";
inline constexpr const char* kLogChannelConfig = "zez_channel::config";
inline constexpr const char* kLogCliVuvor = "zez_cli::vuvor";
// The three targets here share the prefix "zez_core::hulvo", so one directive can set them
// together and a longer one can single out, say, the disk.
inline constexpr const char* kLogCoreHulvoDisk = "zez_core::hulvo::disk";
inline constexpr const char* kLogCoreHulvoFile = "zez_core::hulvo::file";
inline constexpr const char* kLogCoreHulvoReplication = "zez_core::hulvo::replication";
inline constexpr const char* kLogOrgAuthority = "zez_org::authority";
inline constexpr const char* kLogOrgRevocation = "zez_org::revocation";
// Does not begin with "zez", so a "zez" directive does not select it; it needs its own or a bare
// level.
inline constexpr const char* kLogOrgScopedStore = "org_scoped_store";
inline constexpr const char* kLogReroute = "zez::adapter::zez::reroute";
inline constexpr const char* kLogTalvor = "zez_talvor::adapter";
inline constexpr const char* kLogTalvorMemories = "zez_talvor::memories";
// A "zez_talvor" directive does not reach this one, while "zez::adapter" does.
inline constexpr const char* kLogTalvorRpc = "zez::adapter::zez::talvor::rpc";
inline constexpr const char* kLogTalvorTasks = "zez_talvor::tasks";
inline constexpr const char* kLogTraversalPortmapNatpmp = "zez_traversal::portmap::natpmp";
inline constexpr const char* kLogTraversalPortmapUpnp = "zez_traversal::portmap::upnp";
inline constexpr const char* kLogWireStream = "zez_wire::stream";
// Also a prefix of "zez::adapter::zez::zori_rpc", so a directive for this target covers that one
// too unless a longer directive names it.
inline constexpr const char* kLogZori = "zez::adapter::zez::zori";
inline constexpr const char* kLogZoriBehaviorOrgRouting = "zez_zori::behavior::org_routing";
inline constexpr const char* kLogZoriBlindRelay = "zez_zori::blind_relay";
inline constexpr const char* kLogZoriConnect = "zez_zori::connect";
inline constexpr const char* kLogZoriDirectUpgrade = "zez_zori::direct_upgrade";
inline constexpr const char* kLogZoriIdentity = "zez_zori::identity";
inline constexpr const char* kLogZoriNatTraversal = "zez_zori::nat_traversal";
inline constexpr const char* kLogZoriNode = "zez_zori::node";
inline constexpr const char* kLogZoriPortMapping = "zez_zori::port_mapping";
inline constexpr const char* kLogZoriRendezvous = "zez_zori::rendezvous";
inline constexpr const char* kLogZoriRpc = "zez::adapter::zez::zori_rpc";
// Selected by "zori" but not by "zez" or "zez_zori".
inline constexpr const char* kLogZoriShort = "zori";
inline constexpr const char* kLogZoriShutdown = "zez_zori::shutdown";
inline constexpr const char* kLogZoriSubnet = "zez_zori::subnet";

}  // namespace zev
