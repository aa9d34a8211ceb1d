#pragma once
// Where the checkout, the build directory and the built executable of a test binary are.
//
// The build writes one small source defining these for every test binary (cmake/Package.cmake),
// so that no other test source carries a path of one clone and the compiler cache serves every
// clone. The texts live as long as the process; any thread may read them.

namespace orvane::common::lib::testenv {

const char* SourceDir();   // the checkout's top directory
const char* BinaryDir();   // the build directory (tests run with it as working directory)
const char* QuorvelBin();  // the built quorvel executable

}  // namespace orvane::common::lib::testenv

#define ORV_SOURCE_DIR (::orvane::common::lib::testenv::SourceDir())
#define ORV_BINARY_DIR (::orvane::common::lib::testenv::BinaryDir())
#define ORV_QUORVEL_BIN (::orvane::common::lib::testenv::QuorvelBin())
