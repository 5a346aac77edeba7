#pragma once

// Where this build tree keeps the sources and the programs the tests and
// benchmarks start. The paths come from a source the build generates, not
// from compile definitions: an absolute path on a compiler's command line
// would keep the compiler cache from serving the same objects to a clone of
// the tree in another folder.

namespace zev::build_paths {

const char* source_dir();
// The program itself and the helper programs; empty where the build has no
// such program.
const char* edev_binary();
const char* cli_child();
const char* tool_provider();
const char* blob_holder();

}  // namespace zev::build_paths

#define ZEV_SOURCE_DIR (::zev::build_paths::source_dir())
#define ZEV_EDEV_BINARY (::zev::build_paths::edev_binary())
#define ZEV_CLI_CHILD (::zev::build_paths::cli_child())
#define ZEV_TOOL_PROVIDER (::zev::build_paths::tool_provider())
#define ZEV_BLOB_HOLDER (::zev::build_paths::blob_holder())
