// Helpers shared by the platform layers.
#ifndef FSHELPER_INTERNAL_COMMON_H_
#define FSHELPER_INTERNAL_COMMON_H_

#endif  // FSHELPER_INTERNAL_COMMON_H_
