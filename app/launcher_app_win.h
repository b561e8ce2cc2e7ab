#pragma once
#include "../framework/win_app.h"

class CLauncherApp : public CWinApp {
public:
    CLauncherApp() : CWinApp(nullptr) {}
    ~CLauncherApp() override {}

    BOOL InitInstance() override;
};
