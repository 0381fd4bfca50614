#include "platform/exiv2_setup.h"

#include <mutex>

#include <exiv2/exiv2.hpp>

namespace orvanta::platform {
namespace {

// The XMP toolkit's lock: exiv2 may parse packets on several threads at once.
std::mutex xmpToolkitMutex;
void lockXmpToolkit(void* /*data*/, bool lock) {
  if (lock) {
    xmpToolkitMutex.lock();
  } else {
    xmpToolkitMutex.unlock();
  }
}

}  // namespace

void InitExiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::XmpParser::initialize(lockXmpToolkit, nullptr);
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
#ifdef EXV_ENABLE_BMFF
    Exiv2::enableBMFF(true);
#endif
  });
}

}  // namespace orvanta::platform
