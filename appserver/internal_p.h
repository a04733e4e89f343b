#pragma once
// The connections' machinery (the listener's core, the workers, the connections, their line
// framing) lives in appserver::Internal, in headers named *_p.h that no other header of the
// server includes, and is not exported (the class library's attribute, under its name).

#ifndef KVR_INTERNAL
#define KVR_INTERNAL __attribute__((visibility("hidden")))
#endif

#include <pthread.h>

namespace appserver::Internal {
// The calling thread's name in top -H, ps and perf (at most 15 characters).
inline void NameThread(const char* name) noexcept { pthread_setname_np(pthread_self(), name); }
}  // namespace appserver::Internal
