#pragma once
#include <windows.h>

class CWnd;
class CDC;

// The reflected control-colour message as a control's own map sees it.
const UINT WM_REFLECT_BASE = 0xBC00;
const UINT WM_REFLECT_CTLCOLOR = WM_REFLECT_BASE + 0x0019; // 0xBC19

typedef void (CWnd::*VoidHandler)();
typedef HBRUSH (CWnd::*CtlColorHandler)(CDC*, UINT);

// One entry: a message, and for WM_COMMAND the notification code and control
// ID. Exactly one of the two handler slots is set.
struct MessageMapEntry {
    UINT message;
    UINT code;
    UINT id;
    VoidHandler voidHandler;
    CtlColorHandler ctlColorHandler;
};

// A class's static table and the way to its base class's table.
struct MessageMap {
    const MessageMap* (*baseMap)();
    const MessageMapEntry* entries;
};

// Finds the first entry for the message along the chain of maps, or null.
const MessageMapEntry* FindMessageEntry(const MessageMap* map, UINT message, UINT code, UINT id);

#define DECLARE_MESSAGE_MAP()                                                                      \
public:                                                                                            \
    static const MessageMap* GetThisMessageMap();                                                  \
    const MessageMap* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                     \
    const MessageMap* theClass::GetMessageMap() const {                                            \
        return GetThisMessageMap();                                                                \
    }                                                                                              \
    const MessageMap* theClass::GetThisMessageMap() {                                              \
        typedef theClass ThisClass;                                                                \
        typedef baseClass TheBaseClass;                                                            \
        static const MessageMapEntry entries[] = {

#define END_MESSAGE_MAP()                                                                          \
    { 0, 0, 0, nullptr, nullptr }                                                                  \
    }                                                                                              \
    ;                                                                                              \
    static const MessageMap map = {&TheBaseClass::GetThisMessageMap, entries};                     \
    return &map;                                                                                   \
    }

// void memberFxn()
#define ON_BN_CLICKED(id, memberFxn)                                                               \
    {WM_COMMAND, BN_CLICKED, (id), static_cast<VoidHandler>(&ThisClass::memberFxn), nullptr},

// void memberFxn(), for a message without arguments of interest
#define ON_MESSAGE_VOID(message, memberFxn)                                                        \
    {(message), 0, 0, static_cast<VoidHandler>(&ThisClass::memberFxn), nullptr},

// void OnClose()
#define ON_WM_CLOSE() ON_MESSAGE_VOID(WM_CLOSE, OnClose)

// HBRUSH CtlColor(CDC* pDC, UINT nCtlColor)
#define ON_WM_CTLCOLOR_REFLECT()                                                                   \
    {WM_REFLECT_CTLCOLOR, 0, 0, nullptr, static_cast<CtlColorHandler>(&ThisClass::CtlColor)},
