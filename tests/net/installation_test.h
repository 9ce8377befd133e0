#pragma once
// The fixture the network tests share: an installation as the working
// directory, an update tree to publish into, and every status text the
// updater sets, in order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch_dir.h"
#include "servers.h"
#include "sync/status_text.h"

class InstallationTest : public ::testing::Test {
protected:
    InstallationTest()
    {
        status.set_listener([this](const std::string& text) { statuses.push_back(text); });
    }

    ScratchDir install;
    // Group folders are relative to the working directory, as in the
    // program, and take part in the download address.
    CurrentDir cwd{install.path()};
    ScratchDir served;
    UpdateTree tree{served.path()};
    StatusText status{"Checking for updates..."};
    std::vector<std::string> statuses;
};
