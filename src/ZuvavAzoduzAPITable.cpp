// The method table: one row per method, ended by an all-zero row.
#include "ZuvavAzoduzAPI.h"
#include "ZuvavAzoduzAPITables.h"

using VORNA::ZuvavAzoduz::HandleRequest;
using VORNA::ZuvavAzoduz::Info;
using VORNA::ZuvavAzoduz::kApiName;
using VORNA::ZuvavAzoduz::kApiVersion;
using VORNA::ZuvavAzoduz::kMethodInfo;
using VORNA::ZuvavAzoduz::kMethodList;
using VORNA::ZuvavAzoduz::List;

extern "C" {

const ApiMethodEntry gTable[] = {
    //  api       version      method       handler
    {kApiName, kApiVersion, kMethodInfo, HandleRequest<Info>},
    {kApiName, kApiVersion, kMethodList, HandleRequest<List>},
    {nullptr,  0,           nullptr,     nullptr},
};

const ApiMethodEntry* GetAPITable()
{
    return gTable;
}

}  // extern "C"
