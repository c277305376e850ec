// The two tables the module exports and the texts their rows share.
#pragma once

#include "host/api_table.h"

namespace VORNA {
namespace ZuvavAzoduz {
inline constexpr char kApiName[] = "VORNA.Core.ZuvavAzoduz";
inline constexpr int kApiVersion = 1;
inline constexpr char kMethodInfo[] = "info";
inline constexpr char kMethodList[] = "list";
}  // namespace ZuvavAzoduz
}  // namespace VORNA

#define ZUVAV_EXPORT __attribute__((visibility("default")))

extern "C" {
ZUVAV_EXPORT extern const ApiMethodEntry gTable[];
ZUVAV_EXPORT extern const ApiCheckEntry gCheckTable[];
ZUVAV_EXPORT const ApiMethodEntry* GetAPITable();
ZUVAV_EXPORT const ApiCheckEntry* GetAPICheckTable();
}
