#pragma once
// The remote object "Kvr21500.rdmEfeFatHosp": lookups and the storage of the effective
// counts billed per branch, client, service, diet and date.

#include "appserver/remoteobject.h"

namespace appserver {

RemoteObject MakeRdmEfeFatHosp();

}  // namespace appserver
