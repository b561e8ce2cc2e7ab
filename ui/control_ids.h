#pragma once

// Child-window IDs of the launcher window; 100 and 200 are its commands.
enum ControlId {
    kIdOk = 100,
    kIdCancel = 200,
    kIdUserNameEdit = 300,
    kIdPasswordEdit = 400,
    kIdUserNameLabel = 500,
    kIdPasswordLabel = 600,
    kIdAddressLabel = 700,
    kIdPortLabel = 800,
    kIdViewerChoice = 900, // both choices carry it
    kIdPicture = 1000,
    kIdSleepTimeLabel = 1100,
    kIdSleepTimeEdit = 1200,
};
