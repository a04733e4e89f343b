#pragma once
// Bytes the process holds on the heap now and at most since the last reset (malloc of this
// program is wrapped, Qt's allocations included).

namespace memtrack {
long long Current();
long long Peak();
void ResetPeak();  // the peak starts again from what is held now
}  // namespace memtrack
