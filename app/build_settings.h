#pragma once
// The settings this program was built with: the update server
// (TESSEL_SERVER_URL and TESSEL_CA_BUNDLE at configure time) with the
// default transfer limits, and the quick check (TESSEL_QUICK_CHECK).

#include "sync/check_record.h"
#include "transfer/update_server.h"

UpdateServer build_update_server();
CheckSettings build_check_settings();
