#pragma once
// The server's classes that only the server's own files use live in appserver::Internal,
// in headers named *_p.h that no header of the server's interface includes, and are not
// exported (the class library's attribute, under the same name).

#ifndef KVR_INTERNAL
#define KVR_INTERNAL __attribute__((visibility("hidden")))
#endif
