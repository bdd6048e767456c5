// The communication library: records, the QDX2 client and server, the module registry and device queues.
#pragma once

#include "LumbrixAttributes.h"
#include "LumbrixClient.h"
#include "LumbrixDocument.h"
#include "LumbrixModule.h"
#include "LumbrixQueue.h"
#include "LumbrixReader.h"
#include "LumbrixRecords.h"
#include "LumbrixServer.h"
#include "LumbrixTypes.h"
