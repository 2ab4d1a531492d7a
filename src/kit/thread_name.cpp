#include "kit/thread_name.h"

#include <string>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace velk::kit {

void set_current_thread_name(std::string_view name) {
#if defined(__linux__)
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
#else
    (void)name;
#endif
}

}  // namespace velk::kit
