#include <pthread.h>

#include <string>

#include "common/thread_name.h"

namespace monitor {

void NameThisThread(std::string_view name) {
#if defined(__linux__)
  // Linux keeps 15 bytes and a terminating zero and refuses a longer name outright.
  const std::string kept(name.substr(0, 15));
  pthread_setname_np(pthread_self(), kept.c_str());
#else
  (void)name;
#endif
}

}  // namespace monitor
