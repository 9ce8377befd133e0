#pragma once
// The update server this program was built for (TESSEL_SERVER_URL and
// TESSEL_CA_BUNDLE at configure time), with the default transfer limits.

#include "update_server.h"

UpdateServer build_update_server();
